#include "Platform/Desktop/X11EventTapProvider.hpp"

// Google Test comes before Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>
#include <vector>

#include "Platform/Desktop/SyntheticTerminalKeystroke.hpp"
#include "Platform/Desktop/X11Display.hpp"
#include "Platform/Desktop/XTestSyntheticKeyboard.hpp"
#include "Platform/Desktop/X11KeyTable.hpp"
#include "Tests/Support/Desktop/PasteShortcut.hpp"
#include "Tests/Support/XvfbServer.hpp"

namespace desktop {

bool operator==(const KeyEvent& a, const KeyEvent& b) {
    return a.type == b.type && a.keyCode == b.keyCode && a.flags == b.flags;
}

void PrintTo(const KeyEvent& event, std::ostream* out) {
    *out << "{type " << static_cast<uint32_t>(event.type) << ", key " << event.keyCode << ", flags 0x" << std::hex
         << event.flags << std::dec << "}";
}

namespace {

constexpr uint16_t f5 = 96;
constexpr uint16_t f18 = 79;
constexpr uint16_t rightOptionKey = 61;
constexpr unsigned long fnKeysym = 0x10081000 + 0x1D0;  // XF86Fn

// A test against a private X server: a sender connection types through XTest, and a
// window of the sender's, holding the focus, shows which keys reached the focused program.
class X11EventTapTest : public testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        server_ = testsupport::XvfbServer::start(reason);
        if (!server_) GTEST_SKIP() << reason;
        sender_ = X11Display::open(server_->display(), reason);
        ASSERT_NE(sender_, nullptr) << reason;
        int ignored = 0;
        ASSERT_TRUE(XTestQueryExtension(dpy(), &ignored, &ignored, &ignored, &ignored));
        provider_ = std::make_unique<X11EventTapProvider>(server_->display());
    }

    Display* dpy() const { return sender_->handle(); }

    int keycodeOf(unsigned long keysym) const { return XKeysymToKeycode(dpy(), keysym); }

    void type(unsigned long keysym, bool press) { typeCode(keycodeOf(keysym), press); }
    void typeCode(int keycode, bool press) {
        ASSERT_NE(keycode, 0);
        XTestFakeKeyEvent(dpy(), keycode, press ? True : False, CurrentTime);
        XSync(dpy(), False);
    }

    std::unique_ptr<EventTap> makeTap(uint16_t keyCode, uint64_t modifiers = 0) {
        EventTapRequest request{EventMask::keyDown | EventMask::keyUp | EventMask::flagsChanged, keyCode, modifiers};
        return provider_->createTap(request, [this](const KeyEvent& event) {
            received_.push_back(event);
            return EventDisposition::consume;
        });
    }

    // Reads the tap's connection until `count` events have come (or 10 s have passed).
    const std::vector<KeyEvent>& waitForEvents(EventTap& tap, size_t count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        tap.processPendingEvents();
        while (received_.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd readable{tap.fileDescriptor(), POLLIN, 0};
            poll(&readable, 1, 100);
            tap.processPendingEvents();
        }
        return received_;
    }

    // A mapped window of the sender's that holds the input focus and listens for keys.
    void focusWindow() {
        window_ = XCreateSimpleWindow(dpy(), sender_->rootWindow(), 0, 0, 100, 100, 0, 0, 0);
        XSelectInput(dpy(), window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(dpy(), window_);
        XEvent event;
        do {
            XWindowEvent(dpy(), window_, StructureNotifyMask, &event);
        } while (event.type != MapNotify);
        XSetInputFocus(dpy(), window_, RevertToParent, CurrentTime);
        XSync(dpy(), False);
    }

    // The keycodes of the key presses the focused window received, up to and including the
    // first press of `until` (which the test types last, so everything before has arrived).
    std::vector<int> pressesSeenByWindowUntil(int until) {
        std::vector<int> seen;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            while (XPending(dpy()) > 0) {
                XEvent event;
                XNextEvent(dpy(), &event);
                if (event.type != KeyPress) continue;
                seen.push_back(static_cast<int>(event.xkey.keycode));
                if (static_cast<int>(event.xkey.keycode) == until) return seen;
            }
            pollfd readable{ConnectionNumber(dpy()), POLLIN, 0};
            poll(&readable, 1, 100);
        }
        ADD_FAILURE() << "the window never received key " << until;
        return seen;
    }

    std::unique_ptr<testsupport::XvfbServer> server_;
    std::unique_ptr<X11Display> sender_;
    std::unique_ptr<X11EventTapProvider> provider_;
    std::vector<KeyEvent> received_;
    unsigned long window_ = 0;
};

TEST_F(X11EventTapTest, HotkeyKeyIsDeliveredToTheTapAndKeptFromTheFocusedWindow) {
    focusWindow();
    auto tap = makeTap(f5);
    type(XK_F5, true);
    type(XK_F5, false);
    EXPECT_EQ(waitForEvents(*tap, 2),
              (std::vector<KeyEvent>{{EventType::keyDown, f5, 0}, {EventType::keyUp, f5, 0}}));
    // Another key goes to the focused window; the hotkey's press never did.
    type(XK_F6, true);
    type(XK_F6, false);
    EXPECT_EQ(pressesSeenByWindowUntil(keycodeOf(XK_F6)), (std::vector<int>{keycodeOf(XK_F6)}));

    // Switched off, the tap neither sees nor withholds the key.
    tap->setEnabled(false);
    received_.clear();
    type(XK_F5, true);
    type(XK_F5, false);
    EXPECT_EQ(pressesSeenByWindowUntil(keycodeOf(XK_F5)), (std::vector<int>{keycodeOf(XK_F5)}));
    tap->processPendingEvents();
    EXPECT_TRUE(received_.empty());
}

TEST_F(X11EventTapTest, RequiredModifierGrabsOnlyThatCombinationAndTheReleaseAlwaysComes) {
    focusWindow();
    auto tap = makeTap(f18, EventFlags::command);
    // F18 alone reaches the focused window. On this keymap F18 is the XF86Launch9 key.
    int f18Keycode = keycodeOf(X11KeyTable::keysyms(f18).back());
    typeCode(f18Keycode, true);
    typeCode(f18Keycode, false);
    EXPECT_EQ(pressesSeenByWindowUntil(f18Keycode), (std::vector<int>{f18Keycode}));
    tap->processPendingEvents();
    EXPECT_TRUE(received_.empty());

    // Super (Command) + F18, with Super let go before F18: the release still comes here.
    type(XK_Super_L, true);
    typeCode(f18Keycode, true);
    type(XK_Super_L, false);
    typeCode(f18Keycode, false);
    EXPECT_EQ(waitForEvents(*tap, 2), (std::vector<KeyEvent>{{EventType::keyDown, f18, EventFlags::command},
                                                             {EventType::keyUp, f18, 0}}));
    // With Caps Lock on, the combination is still the hotkey.
    received_.clear();
    type(XK_Caps_Lock, true);
    type(XK_Caps_Lock, false);
    type(XK_Super_L, true);
    typeCode(f18Keycode, true);
    typeCode(f18Keycode, false);
    type(XK_Super_L, false);
    auto flags = EventFlags::command | EventFlags::capsLock;
    EXPECT_EQ(waitForEvents(*tap, 2),
              (std::vector<KeyEvent>{{EventType::keyDown, f18, flags}, {EventType::keyUp, f18, flags}}));
}

TEST_F(X11EventTapTest, ModifierKeyHotkeyFollowsTheModifierKeysAsFlagsChanges) {
    auto tap = makeTap(rightOptionKey);
    type(XK_Shift_L, true);
    type(XK_Alt_R, true);
    type(XK_Alt_R, false);
    type(XK_Shift_L, false);
    using namespace EventFlags;
    EXPECT_EQ(waitForEvents(*tap, 4),
              (std::vector<KeyEvent>{{EventType::flagsChanged, 56, shift | leftShift},
                                     {EventType::flagsChanged, rightOptionKey, shift | leftShift | option | rightOption},
                                     {EventType::flagsChanged, rightOptionKey, shift | leftShift},
                                     {EventType::flagsChanged, 56, 0}}));

    // The presses of the other keys come too, with the modifiers held: typing with the
    // modifier (AltGr with Q) can be told from the hotkey. Pause has no stored key code.
    received_.clear();
    type(XK_Alt_R, true);
    type(XK_q, true);
    type(XK_q, false);
    type(XK_Pause, true);
    type(XK_Pause, false);
    type(XK_Alt_R, false);
    EXPECT_EQ(waitForEvents(*tap, 4),
              (std::vector<KeyEvent>{{EventType::flagsChanged, rightOptionKey, option | rightOption},
                                     {EventType::keyDown, 12, option | rightOption},
                                     {EventType::keyDown, unknownKeyCode, option | rightOption},
                                     {EventType::flagsChanged, rightOptionKey, 0}}));
}

// The application pastes while the user holds the modifier hotkey again for the next
// dictation: the paste sets the held key aside and presses it again, and sends keys of its
// own. None of that is the user's: the tap sees the hold and its end, nothing in between.
TEST_F(X11EventTapTest, ModifierHotkeyTapDoesNotSeeTheApplicationsOwnKeys) {
    auto tap = makeTap(rightOptionKey);
    type(XK_Alt_R, true);
    XTestSyntheticKeyboard keyboard(server_->display());
    ASSERT_TRUE(testsupport::postPasteShortcut(keyboard));
    SyntheticTerminalKeystroke terminalKeystroke(keyboard);
    ASSERT_EQ(terminalKeystroke.sendPasteKeystroke(), std::nullopt);
    type(XK_Alt_R, false);
    using namespace EventFlags;
    EXPECT_EQ(waitForEvents(*tap, 2),
              (std::vector<KeyEvent>{{EventType::flagsChanged, rightOptionKey, option | rightOption},
                                     {EventType::flagsChanged, rightOptionKey, 0}}));

    // The user's own keys still come, Shift included.
    received_.clear();
    type(XK_Alt_R, true);
    type(XK_Shift_L, true);
    type(XK_Shift_L, false);
    type(XK_Alt_R, false);
    EXPECT_EQ(waitForEvents(*tap, 4),
              (std::vector<KeyEvent>{{EventType::flagsChanged, rightOptionKey, option | rightOption},
                                     {EventType::flagsChanged, 56, shift | leftShift | option | rightOption},
                                     {EventType::flagsChanged, 56, option | rightOption},
                                     {EventType::flagsChanged, rightOptionKey, 0}}));
}

TEST_F(X11EventTapTest, FnKeyWorksOnlyWhereTheKeyboardSendsIt) {
    try {
        makeTap(fnKeyCode);
        FAIL() << "a keyboard map without XF86Fn gave a tap";
    } catch (const EventTapError& error) {
        EXPECT_STREQ(error.what(), "the Fn key sends no key event on this keyboard (no key is mapped to XF86Fn)");
        EXPECT_EQ(error.reason(), EventTapError::Reason::keyMissing);
    }
    // A keyboard that sends XF86Fn from a spare key code.
    int minKeycode = 0;
    int maxKeycode = 0;
    XDisplayKeycodes(dpy(), &minKeycode, &maxKeycode);
    int spare = 0;
    for (int code = maxKeycode; code >= minKeycode && spare == 0; --code) {
        if (XkbKeycodeToKeysym(dpy(), code, 0, 0) == NoSymbol) spare = code;
    }
    ASSERT_NE(spare, 0);
    KeySym fn = fnKeysym;
    XChangeKeyboardMapping(dpy(), spare, 1, &fn, 1);
    XSync(dpy(), False);

    auto tap = makeTap(fnKeyCode);
    typeCode(spare, true);
    typeCode(spare, false);
    EXPECT_EQ(waitForEvents(*tap, 2), (std::vector<KeyEvent>{{EventType::flagsChanged, 63, EventFlags::function},
                                                             {EventType::flagsChanged, 63, 0}}));
}

TEST_F(X11EventTapTest, KeyHeldByAnotherProgramOrMissingIsRefusedWithTheReason) {
    // Another client grabs F5 with any modifiers first.
    XGrabKey(dpy(), keycodeOf(XK_F5), AnyModifier, sender_->rootWindow(), False, GrabModeAsync, GrabModeAsync);
    XSync(dpy(), False);
    try {
        makeTap(f5);
        FAIL() << "a grabbed key gave a tap";
    } catch (const EventTapError& error) {
        EXPECT_STREQ(error.what(), "the key F5 (key code 96) with these modifiers is already taken by another program");
        EXPECT_EQ(error.reason(), EventTapError::Reason::keyTaken);
    }
    // F19 has no key on this keymap; code 52 is no key of the stored numbering.
    const std::pair<uint16_t, const char*> missing[] = {
        {80, "the key F19 (key code 80) is not on this keyboard's map"},
        {52, "key code 52 is not on this keyboard's map"},
    };
    for (const auto& [keyCode, text] : missing) {
        try {
            makeTap(keyCode);
            ADD_FAILURE() << "key " << keyCode << " gave a tap";
        } catch (const EventTapError& error) {
            EXPECT_STREQ(error.what(), text);
            EXPECT_EQ(error.reason(), EventTapError::Reason::keyMissing);
        }
    }
}

TEST(X11EventTapProviderTest, NoDisplayIsAClearError) {
    X11EventTapProvider provider(std::string("unix:/nonexistent/socket:0"));
    try {
        provider.createTap({EventMask::flagsChanged, fnKeyCode, 0}, [](const KeyEvent&) { return EventDisposition::pass; });
        FAIL() << "a tap without a display";
    } catch (const EventTapError& error) {
        EXPECT_NE(std::string(error.what()).find("cannot open X display"), std::string::npos) << error.what();
        EXPECT_EQ(error.reason(), EventTapError::Reason::noDisplay);
    }
}

TEST(X11KeyTableTest, StoredKeyCodesMapToTheirKeysyms) {
    const std::pair<uint16_t, unsigned long> cases[] = {
        {0, XK_a}, {12, XK_q}, {18, XK_1}, {29, XK_0}, {49, XK_space}, {36, XK_Return},
        {122, XK_F1}, {120, XK_F2}, {99, XK_F3}, {111, XK_F12}, {79, XK_F18}, {90, XK_F20},
        {54, XK_Super_R}, {55, XK_Super_L}, {61, XK_Alt_R}, {62, XK_Control_R}, {60, XK_Shift_R},
        {63, fnKeysym}, {fnKeyCode, fnKeysym}, {123, XK_Left}, {126, XK_Up},
    };
    for (const auto& [code, keysym] : cases) {
        ASSERT_FALSE(X11KeyTable::keysyms(code).empty()) << code;
        EXPECT_EQ(X11KeyTable::keysyms(code).front(), keysym) << code;
        if (code != fnKeyCode) {
            EXPECT_EQ(X11KeyTable::keyCode(keysym), code) << code;
        }
    }
    // AltGr is the right Option key on layouts that put it there.
    EXPECT_EQ(X11KeyTable::keyCode(XK_ISO_Level3_Shift), 61);
    EXPECT_TRUE(X11KeyTable::keysyms(52).empty());
    EXPECT_FALSE(X11KeyTable::keyCode(XK_Pause).has_value());
}

}  // namespace
}  // namespace desktop
