// The whole hotkey road on a real X server: XTest key events, the X11 tap read through the
// Qt event loop, the push-to-talk timer on Qt's timers.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "Platform/Desktop/X11Display.hpp"
#include "Platform/Desktop/X11EventTapProvider.hpp"
#include "Quillora/Core/Hotkey/HotkeyManager.hpp"
#include "Quillora/Core/MainQueue/QtMainQueue.hpp"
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

    void type(unsigned long keysym, bool press) {
        Display* dpy = sender_->handle();
        XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, keysym), press ? True : False, CurrentTime);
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
