#include "Platform/Desktop/X11FrontmostApplication.hpp"
#include "Platform/Desktop/XTestSyntheticKeyboard.hpp"
#include "Platform/Desktop/SyntheticTerminalKeystroke.hpp"
#include "Platform/Desktop/FakeSyntheticKeyboard.hpp"
#include "Platform/Desktop/AtspiAccessibility.hpp"

// Google Test comes before Xlib, whose macros (None, Bool) would break it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "Platform/Desktop/EventTap.hpp"
#include "Platform/Desktop/X11Display.hpp"
#include "Tests/Support/EnvironmentVariable.hpp"
#include "Tests/Support/XvfbServer.hpp"

namespace desktop {
namespace {

using ::testing::ElementsAre;

const std::string noServer = "unix:/nonexistent/socket:0";

using testsupport::EnvironmentVariable;

TEST(DesktopBackendsWithoutDisplayTest, ReportUnavailableAndFallBackQuietly) {
    X11FrontmostApplication frontmost(noServer);
    EXPECT_NE(frontmost.unavailableReason().value_or("").find("cannot open X display"), std::string::npos);
    EXPECT_EQ(frontmost.bundleIdentifier(), std::nullopt);

    XTestSyntheticKeyboard keyboard(noServer);
    ASSERT_TRUE(keyboard.unavailableReason().has_value());
    EXPECT_EQ(keyboard.createKeyboardEvent(9, true), std::nullopt);
    keyboard.post(SyntheticKeyEvent{9, true, 0});  // does nothing, and does not crash

    SyntheticTerminalKeystroke keystroke(keyboard);
    EXPECT_EQ(keystroke.sendPasteKeystroke(),
              "The paste keystroke could not be made: " + *keyboard.unavailableReason());
}

TEST(DesktopBackendsWithoutDisplayTest, AccessibilityWithoutBusIsUnavailableAndFindsNothing) {
    // An accessibility bus address where nothing listens, and no session bus to ask for one.
    EnvironmentVariable accessibilityBus("AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/at-spi-bus");
    EnvironmentVariable sessionBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session-bus");
    EnvironmentVariable display("DISPLAY", std::nullopt);
    AtspiAccessibility accessibility;
    EXPECT_EQ(accessibility.unavailableReason(), "the accessibility bus cannot be reached");
    EXPECT_EQ(accessibility.focusedElement(), nullptr);
    // Linux grants no per-process access: text insertion goes on, by pasting.
    EXPECT_TRUE(accessibility.isProcessTrusted());
}

TEST(SyntheticTerminalKeystrokeTest, SendsShiftInsertAsOneKeystroke) {
    FakeSyntheticKeyboard keyboard;
    SyntheticTerminalKeystroke keystroke(keyboard);
    EXPECT_EQ(keystroke.sendPasteKeystroke(), std::nullopt);
    const uint64_t flags = EventFlags::shift;
    ASSERT_EQ(keyboard.posted.size(), 2u);
    EXPECT_EQ(keyboard.posted[0].keyCode, SyntheticTerminalKeystroke::insertKeyCode);
    EXPECT_TRUE(keyboard.posted[0].keyDown);
    EXPECT_EQ(keyboard.posted[0].flags, flags);
    EXPECT_EQ(keyboard.posted[1].keyCode, SyntheticTerminalKeystroke::insertKeyCode);
    EXPECT_FALSE(keyboard.posted[1].keyDown);
    EXPECT_EQ(keyboard.posted[1].flags, flags);

    // Without both events nothing is posted: half a keystroke would leave keys held.
    keyboard.posted.clear();
    keyboard.canCreateEvents = false;
    EXPECT_EQ(keystroke.sendPasteKeystroke(), "The paste keystroke could not be made: fake keyboard switched off");
    EXPECT_TRUE(keyboard.posted.empty());
}

// Backends against a private X server. The test's own connection makes windows, sets the
// properties toolkits set, and watches which keys reach its focused window.
class X11DesktopBackendTest : public testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        server_ = testsupport::XvfbServer::start(reason);
        if (!server_) GTEST_SKIP() << reason;
        client_ = X11Display::open(server_->display(), reason);
        ASSERT_NE(client_, nullptr) << reason;
    }

    Display* dpy() const { return client_->handle(); }

    Window makeWindow(Window parent, const char* instance, const char* windowClass) {
        Window window = XCreateSimpleWindow(dpy(), parent, 0, 0, 100, 100, 0, 0, 0);
        if (instance != nullptr) {
            XClassHint hint{const_cast<char*>(instance), const_cast<char*>(windowClass)};
            XSetClassHint(dpy(), window, &hint);
        }
        XSelectInput(dpy(), window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(dpy(), window);
        XSync(dpy(), False);
        return window;
    }

    void waitUntilMapped(Window window) {
        XEvent event;
        do {
            XWindowEvent(dpy(), window, StructureNotifyMask, &event);
        } while (event.type != MapNotify);
    }

    void focus(Window window) {
        XSetInputFocus(dpy(), window, RevertToParent, CurrentTime);
        XSync(dpy(), False);
    }

    void setStringProperty(Window window, const char* name, const std::string& value) {
        Atom property = XInternAtom(dpy(), name, False);
        Atom utf8 = XInternAtom(dpy(), "UTF8_STRING", False);
        XChangeProperty(dpy(), window, property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
        XSync(dpy(), False);
    }

    void setActiveWindow(Window window) {
        Atom property = XInternAtom(dpy(), "_NET_ACTIVE_WINDOW", False);
        unsigned long value = window;
        XChangeProperty(dpy(), client_->rootWindow(), property, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
        XSync(dpy(), False);
    }

    struct SeenKey {
        bool press;
        KeySym keysym;
        unsigned int state;
        bool operator==(const SeenKey&) const = default;
        friend void PrintTo(const SeenKey& key, std::ostream* out) {
            *out << (key.press ? "press " : "release ") << XKeysymToString(key.keysym) << " state 0x" << std::hex
                 << key.state << std::dec;
        }
    };

    // The key events `window` received, up to and including the release of `last`.
    std::vector<SeenKey> keysSeenUntilRelease(Window window, KeySym last) {
        std::vector<SeenKey> seen;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            while (XPending(dpy()) > 0) {
                XEvent event;
                XNextEvent(dpy(), &event);
                if ((event.type != KeyPress && event.type != KeyRelease) || event.xkey.window != window) continue;
                KeySym keysym = XLookupKeysym(&event.xkey, 0);
                seen.push_back({event.type == KeyPress, keysym, event.xkey.state});
                if (event.type == KeyRelease && keysym == last) return seen;
            }
            pollfd readable{ConnectionNumber(dpy()), POLLIN, 0};
            poll(&readable, 1, 100);
        }
        ADD_FAILURE() << "the window never saw the release of keysym " << last;
        return seen;
    }

    // The first `count` key events `window` received.
    std::vector<SeenKey> keysSeen(Window window, size_t count) {
        std::vector<SeenKey> seen;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
            while (seen.size() < count && XPending(dpy()) > 0) {
                XEvent event;
                XNextEvent(dpy(), &event);
                if ((event.type != KeyPress && event.type != KeyRelease) || event.xkey.window != window) continue;
                seen.push_back({event.type == KeyPress, XLookupKeysym(&event.xkey, 0), event.xkey.state});
            }
            pollfd readable{ConnectionNumber(dpy()), POLLIN, 0};
            if (seen.size() < count) poll(&readable, 1, 100);
        }
        return seen;
    }

    bool keyIsDown(KeySym keysym) {
        char keys[32] = {};
        XQueryKeymap(dpy(), keys);
        const int code = XKeysymToKeycode(dpy(), keysym);
        return (keys[code / 8] & (1 << (code % 8))) != 0;
    }

    std::unique_ptr<testsupport::XvfbServer> server_;
    std::unique_ptr<X11Display> client_;
};

// Who holds a modifier while the application sends a shortcut: another program through
// XTest (as xdotool keydown does, and remote-desktop servers), or a keyboard device of the
// server's own, as a user's hardware keyboard would.
enum class Holder { anotherProgram, keyboardDevice };

// The keyboard device of the server, apart from its XTest one: the test presses its keys as a
// user's hands would.
class KeyboardHands {
public:
    KeyboardHands(Display* display, Holder holder) : display_(display) {
        if (holder == Holder::anotherProgram) return;
        const Atom xtest = XInternAtom(display, "XTEST Device", False);
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
        for (int i = 0; i < count && device_ == nullptr; ++i) {
            if (devices[i].use != XISlaveKeyboard) continue;
            int propertyCount = 0;
            Atom* properties = XIListProperties(display, devices[i].deviceid, &propertyCount);
            const bool isXTest = std::find(properties, properties + propertyCount, xtest) != properties + propertyCount;
            if (properties != nullptr) XFree(properties);
            if (!isXTest) device_ = XOpenDevice(display, devices[i].deviceid);
        }
        XIFreeDeviceInfo(devices);
    }
    ~KeyboardHands() {
        if (device_ != nullptr) XCloseDevice(display_, device_);
    }
    bool usable(Holder holder) const { return holder == Holder::anotherProgram || device_ != nullptr; }

    void key(KeySym keysym, bool press) {
        const unsigned int code = XKeysymToKeycode(display_, keysym);
        if (device_ != nullptr) {
            XTestFakeDeviceKeyEvent(display_, device_, code, press ? True : False, nullptr, 0, CurrentTime);
        } else {
            XTestFakeKeyEvent(display_, code, press ? True : False, CurrentTime);
        }
        XSync(display_, False);
    }

private:
    Display* display_;
    XDevice* device_ = nullptr;
};

TEST_F(X11DesktopBackendTest, FrontmostApplicationFollowsTheFocusAndTheActiveWindow) {
    X11FrontmostApplication frontmost(server_->display());
    ASSERT_EQ(frontmost.unavailableReason(), std::nullopt);
    EXPECT_EQ(frontmost.bundleIdentifier(), std::nullopt);  // nothing has the focus yet

    // No window manager: the input focus decides. The focus may sit in a child window.
    Window editor = makeWindow(client_->rootWindow(), "texteditor", "Texteditor");
    waitUntilMapped(editor);
    Window child = makeWindow(editor, nullptr, nullptr);
    waitUntilMapped(child);
    focus(child);
    EXPECT_EQ(frontmost.bundleIdentifier(), "Texteditor");

    // A toolkit's desktop id wins over the window class.
    setStringProperty(editor, "_GTK_APPLICATION_ID", "org.gnome.Terminal");
    EXPECT_EQ(frontmost.bundleIdentifier(), "org.gnome.Terminal");

    // A window manager's active window wins over the input focus.
    Window other = makeWindow(client_->rootWindow(), "konsole", "konsole");
    waitUntilMapped(other);
    setStringProperty(other, "_KDE_NET_WM_DESKTOP_FILE", "org.kde.konsole");
    setActiveWindow(other);
    EXPECT_EQ(frontmost.bundleIdentifier(), "org.kde.konsole");

    // An active window that vanished gives no identifier, and no X error ends the process.
    XDestroyWindow(dpy(), other);
    XSync(dpy(), False);
    EXPECT_EQ(frontmost.bundleIdentifier(), std::nullopt);
}

TEST_F(X11DesktopBackendTest, PasteShortcutReachesTheFocusedWindowAsControlV) {
    Window window = makeWindow(client_->rootWindow(), "target", "Target");
    waitUntilMapped(window);
    focus(window);
    XTestSyntheticKeyboard keyboard(server_->display());
    ASSERT_EQ(keyboard.unavailableReason(), std::nullopt);
    auto down = keyboard.createKeyboardEvent(9, true);
    auto up = keyboard.createKeyboardEvent(9, false);
    ASSERT_TRUE(down && up);
    down->flags = up->flags = EventFlags::command | SyntheticKeyEvent::nonCoalescedFlag;
    keyboard.post(*down);
    keyboard.post(*up);
    EXPECT_THAT(keysSeenUntilRelease(window, XK_Control_L),
                ElementsAre(SeenKey{true, XK_Control_L, 0}, SeenKey{true, XK_v, ControlMask},
                            SeenKey{false, XK_v, ControlMask}, SeenKey{false, XK_Control_L, ControlMask}));

    // A key the table does not know cannot be made.
    EXPECT_EQ(keyboard.createKeyboardEvent(0x7FFF, true), std::nullopt);
}

TEST_F(X11DesktopBackendTest, TerminalKeystrokeIsShiftInsert) {
    Window window = makeWindow(client_->rootWindow(), "terminal", "Terminal");
    waitUntilMapped(window);
    focus(window);
    XTestSyntheticKeyboard keyboard(server_->display());
    SyntheticTerminalKeystroke keystroke(keyboard);
    ASSERT_EQ(keystroke.sendPasteKeystroke(), std::nullopt);
    EXPECT_THAT(keysSeenUntilRelease(window, XK_Shift_L),
                ElementsAre(SeenKey{true, XK_Shift_L, 0}, SeenKey{true, XK_Insert, ShiftMask},
                            SeenKey{false, XK_Insert, ShiftMask}, SeenKey{false, XK_Shift_L, ShiftMask}));
}

// A modifier the user holds while the paste goes out would join the shortcut (Ctrl+Shift+V,
// Ctrl+Alt+V: no paste, or something else). It is released for the shortcut and pressed
// again after it; one the shortcut asks for stays held. Afterwards the user's hold is as it
// was: the key is down, and letting it go ends it without leaving a key stuck on any device
// (a later synthetic Shift+Insert still has its Shift).
TEST_F(X11DesktopBackendTest, ModifiersTheUserHoldsAreSetAsideForTheShortcut) {
    struct Case {
        const char* name;
        KeySym held;
        uint16_t key;  // stored key code: V (9) or Insert (114)
        uint64_t flags;
        std::vector<SeenKey> expected;  // what the window sees from the shortcut
    };
    const uint64_t command = EventFlags::command;
    const uint64_t shift = EventFlags::shift;
    const std::vector<Case> cases = {
        {"Shift with Ctrl+V", XK_Shift_L, 9, command,
         {{false, XK_Shift_L, ShiftMask}, {true, XK_Control_L, 0}, {true, XK_v, ControlMask},
          {false, XK_v, ControlMask}, {false, XK_Control_L, ControlMask}, {true, XK_Shift_L, 0}}},
        {"Alt with Ctrl+V", XK_Alt_L, 9, command,
         {{false, XK_Alt_L, Mod1Mask}, {true, XK_Control_L, 0}, {true, XK_v, ControlMask},
          {false, XK_v, ControlMask}, {false, XK_Control_L, ControlMask}, {true, XK_Alt_L, 0}}},
        {"right Ctrl with Ctrl+V", XK_Control_R, 9, command,
         {{true, XK_v, ControlMask}, {false, XK_v, ControlMask}}},
        {"right Shift with Shift+Insert", XK_Shift_R, 114, shift,
         {{true, XK_Insert, ShiftMask}, {false, XK_Insert, ShiftMask}}},
        {"Super with Shift+Insert", XK_Super_L, 114, shift,
         {{false, XK_Super_L, Mod4Mask}, {true, XK_Shift_L, 0}, {true, XK_Insert, ShiftMask},
          {false, XK_Insert, ShiftMask}, {false, XK_Shift_L, ShiftMask}, {true, XK_Super_L, 0}}},
    };
    Window window = makeWindow(client_->rootWindow(), "target", "Target");
    waitUntilMapped(window);
    focus(window);
    XTestSyntheticKeyboard keyboard(server_->display());
    ASSERT_EQ(keyboard.unavailableReason(), std::nullopt);
    SyntheticTerminalKeystroke terminalKeystroke(keyboard);

    for (Holder holder : {Holder::anotherProgram, Holder::keyboardDevice}) {
        KeyboardHands hands(dpy(), holder);
        if (!hands.usable(holder)) {
            ADD_FAILURE() << "the X server has no keyboard device besides XTest";
            continue;
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (holder == Holder::keyboardDevice ? ", on the keyboard" : ", by XTest"));
            hands.key(c.held, true);
            ASSERT_EQ(keysSeen(window, 1), (std::vector<SeenKey>{{true, c.held, 0}}));

            auto down = keyboard.createKeyboardEvent(c.key, true);
            auto up = keyboard.createKeyboardEvent(c.key, false);
            ASSERT_TRUE(down && up);
            down->flags = up->flags = c.flags | SyntheticKeyEvent::nonCoalescedFlag;
            keyboard.post(*down);
            keyboard.post(*up);
            EXPECT_EQ(keysSeen(window, c.expected.size()), c.expected);
            EXPECT_TRUE(keyIsDown(c.held)) << "the user's modifier is no longer held";

            hands.key(c.held, false);
            EXPECT_EQ(keysSeen(window, 1).size(), 1u);
            EXPECT_FALSE(keyIsDown(c.held)) << "the modifier stays held after the user let it go";
            ASSERT_EQ(terminalKeystroke.sendPasteKeystroke(), std::nullopt);
            EXPECT_EQ(keysSeen(window, 4),
                      (std::vector<SeenKey>{{true, XK_Shift_L, 0}, {true, XK_Insert, ShiftMask},
                                            {false, XK_Insert, ShiftMask}, {false, XK_Shift_L, ShiftMask}}));
        }
    }
}

// Caps Lock switched on stays on: a lock key is never pressed again.
TEST_F(X11DesktopBackendTest, LockedCapsLockIsLeftAlone) {
    Window window = makeWindow(client_->rootWindow(), "target", "Target");
    waitUntilMapped(window);
    focus(window);
    KeyboardHands hands(dpy(), Holder::keyboardDevice);
    hands.key(XK_Caps_Lock, true);  // held down: the lock is on and the key is down
    ASSERT_EQ(keysSeen(window, 1), (std::vector<SeenKey>{{true, XK_Caps_Lock, 0}}));
    XTestSyntheticKeyboard keyboard(server_->display());
    auto down = keyboard.createKeyboardEvent(9, true);
    auto up = keyboard.createKeyboardEvent(9, false);
    ASSERT_TRUE(down && up);
    down->flags = up->flags = EventFlags::command;
    keyboard.post(*down);
    keyboard.post(*up);
    EXPECT_EQ(keysSeen(window, 4),
              (std::vector<SeenKey>{{true, XK_Control_L, LockMask}, {true, XK_v, LockMask | ControlMask},
                                    {false, XK_v, LockMask | ControlMask},
                                    {false, XK_Control_L, LockMask | ControlMask}}));
    EXPECT_TRUE(keyIsDown(XK_Caps_Lock));
    hands.key(XK_Caps_Lock, false);
}

}  // namespace
}  // namespace desktop
