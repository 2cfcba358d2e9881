// The whole hotkey road on a real X server: XTest key events, the X11 tap read through the
// Qt event loop, the push-to-talk timer on Qt's timers.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "Platform/Desktop/X11Display.hpp"
#include "Platform/Desktop/X11EventTapProvider.hpp"
#include "Platform/Desktop/XTestSyntheticKeyboard.hpp"
#include "Quillora/Core/Hotkey/HotkeyManager.hpp"
#include "Quillora/Core/MainQueue/ManualMainQueue.hpp"
#include "Quillora/Core/MainQueue/QtMainQueue.hpp"
#include "Tests/Support/Desktop/PasteShortcut.hpp"
#include "Tests/Support/Qt/QtApplication.hpp"
#include "Tests/Support/XvfbServer.hpp"

namespace quillora {
namespace {

class HotkeyManagerX11Test : public testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        server_ = testsupport::XvfbServer::start(reason);
        if (!server_) GTEST_SKIP() << reason;
        sender_ = desktop::X11Display::open(server_->display(), reason);
        ASSERT_NE(sender_, nullptr) << reason;
    }

    void type(unsigned long keysym, bool press) { typeCode(XKeysymToKeycode(sender_->handle(), keysym), press); }
    void typeCode(int keycode, bool press) {
        Display* dpy = sender_->handle();
        ASSERT_NE(keycode, 0);
        XTestFakeKeyEvent(dpy, keycode, press ? True : False, CurrentTime);
        XSync(dpy, False);
    }

    // Runs the event loop until `done` holds (checked after every event) or 10 s pass.
    bool runUntil(const std::function<bool()>& done) {
        QEventLoop loop;
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, [&] {
            if (done()) loop.quit();
        });
        check.start(5);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        if (!done()) loop.exec();
        return done();
    }

    std::unique_ptr<testsupport::XvfbServer> server_;
    std::unique_ptr<desktop::X11Display> sender_;
};

TEST_F(HotkeyManagerX11Test, HoldingTheKeyStartsAndReleasingStops) {
    QCoreApplication application(testsupport::qtArgc(), testsupport::qtArgv());
    desktop::X11EventTapProvider taps(server_->display());
    QtMainQueue mainQueue;
    HotkeyConfig config;
    config.keyCode = 96;  // F5
    HotkeyManager manager(config, DictationMode::pushToTalk, taps, mainQueue);
    std::vector<std::string> seen;
    manager.onDictationStart = [&] { seen.push_back("start"); };
    manager.onDictationStop = [&] { seen.push_back("stop"); };
    manager.startMonitoring();
    ASSERT_TRUE(manager.hasEventTap()) << manager.monitoringError().value_or("");

    type(XK_F5, true);
    ASSERT_TRUE(runUntil([&] { return !seen.empty(); }));  // after the 0.3 s hold
    EXPECT_TRUE(manager.isKeyDown());
    type(XK_F5, false);
    ASSERT_TRUE(runUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"start", "stop"}));
}

// The default hotkey follows the keyboard map: Xvfb's own map has no key for XF86Fn, so the
// default is Right Ctrl, which it has; once a key sends XF86Fn, the default is Fn.
TEST_F(HotkeyManagerX11Test, DefaultHotkeyIsFnOnlyWhereTheKeyboardMapHasIt) {
    desktop::X11EventTapProvider taps(server_->display());
    EXPECT_FALSE(taps.keyboardHasKey(HotkeyConfig::fnKeyCode));
    EXPECT_TRUE(taps.keyboardHasKey(HotkeyConfig::rightControlKeyCode));
    EXPECT_EQ(HotkeyConfig::defaultConfig(taps).keyCode, HotkeyConfig::rightControlKeyCode);
    EXPECT_EQ(HotkeyConfig::defaultConfig(taps).displayName(), "Right Ctrl");

    // Right Ctrl, the default there, is a hotkey that works.
    QCoreApplication application(testsupport::qtArgc(), testsupport::qtArgv());
    QtMainQueue mainQueue;
    HotkeyManager manager(HotkeyConfig::defaultConfig(taps), DictationMode::pushToTalk, taps, mainQueue);
    std::vector<std::string> seen;
    manager.onDictationStart = [&] { seen.push_back("start"); };
    manager.onDictationStop = [&] { seen.push_back("stop"); };
    manager.startMonitoring();
    ASSERT_TRUE(manager.hasEventTap()) << manager.monitoringError().value_or("");
    EXPECT_FALSE(manager.problem().has_value());
    type(XK_Control_R, true);
    ASSERT_TRUE(runUntil([&] { return !seen.empty(); }));
    type(XK_Control_R, false);
    ASSERT_TRUE(runUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"start", "stop"}));

    // A keyboard that sends XF86Fn from a spare key code.
    Display* dpy = sender_->handle();
    int minKeycode = 0;
    int maxKeycode = 0;
    XDisplayKeycodes(dpy, &minKeycode, &maxKeycode);
    int spare = 0;
    for (int code = maxKeycode; code >= minKeycode && spare == 0; --code) {
        if (XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(code), 0, 0) == NoSymbol) spare = code;
    }
    ASSERT_NE(spare, 0);
    KeySym fn = 0x10081000 + 0x1D0;  // XF86Fn
    XChangeKeyboardMapping(dpy, spare, 1, &fn, 1);
    XSync(dpy, False);
    EXPECT_TRUE(taps.keyboardHasKey(HotkeyConfig::fnKeyCode));
    EXPECT_EQ(HotkeyConfig::defaultConfig(taps), HotkeyConfig::defaultConfig());
}

TEST_F(HotkeyManagerX11Test, NewKeyAfterAnFnKeyTheKeyboardLacksWorksAtOnce) {
    QCoreApplication application(testsupport::qtArgc(), testsupport::qtArgv());
    desktop::X11EventTapProvider taps(server_->display());
    QtMainQueue mainQueue;
    // The default hotkey, Fn, on a keyboard that sends no Fn key event: nothing is grabbed.
    HotkeyManager manager(HotkeyConfig::defaultConfig(), DictationMode::pushToTalk, taps, mainQueue);
    std::vector<std::string> seen;
    manager.onDictationStart = [&] { seen.push_back("start"); };
    manager.onDictationStop = [&] { seen.push_back("stop"); };
    manager.startMonitoring();
    ASSERT_FALSE(manager.hasEventTap());
    EXPECT_NE(manager.problem().value_or("").find("The hotkey Fn cannot work"), std::string::npos);

    // The user chooses F5 in the settings (the recorder pauses the hotkey meanwhile).
    manager.pause();
    HotkeyConfig f5;
    f5.keyCode = 96;
    manager.reconfigure(f5, DictationMode::pushToTalk);
    manager.resume();
    ASSERT_TRUE(manager.hasEventTap()) << manager.monitoringError().value_or("");
    EXPECT_FALSE(manager.problem().has_value());
    type(XK_F5, true);
    ASSERT_TRUE(runUntil([&] { return !seen.empty(); }));
    type(XK_F5, false);
    ASSERT_TRUE(runUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"start", "stop"}));
}

TEST_F(HotkeyManagerX11Test, KeyAnotherProgramHoldsIsExplainedAndTakenOnceChosenAgain) {
    QCoreApplication application(testsupport::qtArgc(), testsupport::qtArgv());
    Display* dpy = sender_->handle();
    const int f5 = XKeysymToKeycode(dpy, XK_F5);
    XGrabKey(dpy, f5, AnyModifier, sender_->rootWindow(), False, GrabModeAsync, GrabModeAsync);
    XSync(dpy, False);

    desktop::X11EventTapProvider taps(server_->display());
    QtMainQueue mainQueue;
    HotkeyConfig config;
    config.keyCode = 96;  // F5
    HotkeyManager manager(config, DictationMode::pushToTalk, taps, mainQueue);
    manager.startMonitoring();
    EXPECT_FALSE(manager.hasEventTap());
    EXPECT_EQ(manager.problem(),
              "The hotkey F5 cannot work: another program already uses it as a shortcut. Choose another hotkey in "
              "Settings > Hotkeys. Or free F5 in that program and choose it again.");

    // The other program lets go; choosing F5 again takes it.
    XUngrabKey(dpy, f5, AnyModifier, sender_->rootWindow());
    XSync(dpy, False);
    manager.reconfigure(config, DictationMode::pushToTalk);
    EXPECT_TRUE(manager.hasEventTap()) << manager.monitoringError().value_or("");
    EXPECT_FALSE(manager.problem().has_value());
}

TEST_F(HotkeyManagerX11Test, RightAltHeldAsAltGrForTypingStartsNoDictation) {
    QCoreApplication application(testsupport::qtArgc(), testsupport::qtArgv());
    // Right Alt as AltGr, as German and many other layouts have it.
    Display* dpy = sender_->handle();
    const int altGr = XKeysymToKeycode(dpy, XK_Alt_R);
    ASSERT_NE(altGr, 0);
    KeySym level3 = XK_ISO_Level3_Shift;
    XChangeKeyboardMapping(dpy, altGr, 1, &level3, 1);
    XSync(dpy, False);

    desktop::X11EventTapProvider taps(server_->display());
    ManualMainQueue clock;  // the push-to-talk delay passes only when the test says
    HotkeyConfig rightAlt;
    rightAlt.keyCode = 61;
    HotkeyManager manager(rightAlt, DictationMode::pushToTalk, taps, clock);
    std::vector<std::string> seen;
    manager.onDictationStart = [&] { seen.push_back("start"); };
    manager.onDictationStop = [&] { seen.push_back("stop"); };
    manager.startMonitoring();
    ASSERT_TRUE(manager.hasEventTap()) << manager.monitoringError().value_or("");

    // AltGr held with Q types "@": the pending start goes as Q goes down.
    typeCode(altGr, true);
    ASSERT_TRUE(runUntil([&] { return manager.isKeyDown(); }));
    EXPECT_EQ(clock.pendingCount(), 1u);
    type(XK_q, true);
    type(XK_q, false);
    EXPECT_TRUE(runUntil([&] { return clock.pendingCount() == 0; })) << "the start is still pending";
    clock.advance(1.0);
    typeCode(altGr, false);
    ASSERT_TRUE(runUntil([&] { return !manager.isKeyDown(); }));
    EXPECT_TRUE(seen.empty());

    // AltGr held alone is the hotkey.
    typeCode(altGr, true);
    ASSERT_TRUE(runUntil([&] { return manager.isKeyDown(); }));
    clock.advance(0.5);
    typeCode(altGr, false);
    ASSERT_TRUE(runUntil([&] { return !manager.isKeyDown(); }));
    EXPECT_EQ(seen, (std::vector<std::string>{"start", "stop"}));
}

// The paste of one dictation goes out while the user holds the modifier hotkey for the
// next: it releases that key for the shortcut and presses it again. Taken for the user's,
// that would stop the dictation and, in toggle mode, start another at once.
TEST_F(HotkeyManagerX11Test, PasteWhileTheModifierHotkeyIsHeldNeitherStopsNorStartsADictation) {
    QCoreApplication application(testsupport::qtArgc(), testsupport::qtArgv());
    desktop::X11EventTapProvider taps(server_->display());
    ManualMainQueue clock;
    HotkeyConfig rightAlt;
    rightAlt.keyCode = 61;
    HotkeyManager manager(rightAlt, DictationMode::toggleMode, taps, clock);
    std::vector<std::string> seen;
    manager.onDictationStart = [&] { seen.push_back("start"); };
    manager.onDictationStop = [&] { seen.push_back("stop"); };
    manager.startMonitoring();
    ASSERT_TRUE(manager.hasEventTap()) << manager.monitoringError().value_or("");

    // A double tap, held: the dictation runs.
    type(XK_Alt_R, true);
    type(XK_Alt_R, false);
    type(XK_Alt_R, true);
    ASSERT_TRUE(runUntil([&] { return !seen.empty(); }));

    desktop::XTestSyntheticKeyboard keyboard(server_->display());
    ASSERT_TRUE(testsupport::postPasteShortcut(keyboard));

    // The release comes after the paste's keys: once it is seen, they have been too.
    type(XK_Alt_R, false);
    ASSERT_TRUE(runUntil([&] { return !manager.isKeyDown(); }));
    EXPECT_EQ(seen, (std::vector<std::string>{"start", "stop"}));
    EXPECT_FALSE(manager.isDictating());
}

TEST_F(HotkeyManagerX11Test, NoDisplayLeavesTheHotkeyInertWithTheReason) {
    desktop::X11EventTapProvider taps(std::string("unix:/nonexistent/socket:0"));
    QtMainQueue mainQueue;
    HotkeyManager manager(HotkeyConfig::defaultConfig(), DictationMode::pushToTalk, taps, mainQueue);
    manager.startMonitoring();
    EXPECT_FALSE(manager.hasEventTap());
    ASSERT_TRUE(manager.monitoringError().has_value());
    EXPECT_NE(manager.monitoringError()->find("cannot open X display"), std::string::npos);
}

}  // namespace
}  // namespace quillora
