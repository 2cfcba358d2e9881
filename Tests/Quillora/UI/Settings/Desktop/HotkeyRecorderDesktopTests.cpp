// The hotkey recorder on a real X server: keys typed through XTest reach a Qt window on the
// xcb platform, and the recorder turns the keysyms Qt reports into stored hotkeys. Skips,
// saying why, when Xvfb is missing.

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <memory>
#include <optional>

#include "Quillora/App/SettingsManager.hpp"
#include "Quillora/UI/Settings/HotkeySettingsView.hpp"
#include "Tests/Quillora/UI/Settings/Desktop/XTestKeyboard.hpp"
#include "Tests/Support/EnvironmentVariable.hpp"
#include "Tests/Support/Qt/QtApplication.hpp"
#include "Tests/Support/ScratchFolder.hpp"
#include "Tests/Support/XvfbServer.hpp"

namespace quillora {
namespace {

class HotkeyRecorderDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt binds to one platform and display per process; ctest runs each test in its own.
        static bool desktopUsed = false;
        if (desktopUsed || QCoreApplication::instance() != nullptr) {
            GTEST_SKIP() << "needs a process of its own: run it through ctest or with --gtest_filter";
        }
        std::string reason;
        server_ = testsupport::XvfbServer::start(reason);
        if (!server_) GTEST_SKIP() << reason;
        desktopUsed = true;
        display_.emplace("DISPLAY", server_->display());
        platform_.emplace("QT_QPA_PLATFORM", "xcb");
        application_ = std::make_unique<QApplication>(testsupport::qtArgc(), testsupport::qtArgv());
        keyboard_ = testing::XTestKeyboard::open(server_->display());
        ASSERT_NE(keyboard_, nullptr);

        settings_ = std::make_unique<SettingsManager>();
        view_ = std::make_unique<HotkeySettingsView>(*settings_);
        view_->show();
        view_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view_.get(), 10000)) << "the window never became active";
    }

    void TearDown() override {
        view_.reset();
        settings_.reset();
        keyboard_.reset();
        application_.reset();  // before the X server goes
        server_.reset();
        platform_.reset();
        display_.reset();
    }

    void key(unsigned long keysym, bool press) {
        ASSERT_TRUE(keyboard_->send(keysym, press)) << "the server's keymap lacks keysym " << std::hex << keysym;
    }
    void tap(unsigned long keysym) {
        key(keysym, true);
        key(keysym, false);
    }
    void record() {
        view_->findChild<QPushButton*>(QStringLiteral("recordButton"))->click();
        ASSERT_TRUE(view_->model().isRecording());
    }
    /// Runs the event loop until the recording has ended.
    bool recordingEnds() {
        return QTest::qWaitFor([this] { return !view_->model().isRecording(); }, 5000);
    }
    std::string storedHotkey() { return settings_->hotkeyConfig().serialized(); }

    testsupport::ScratchFolder scratch_;
    std::unique_ptr<testsupport::XvfbServer> server_;
    std::optional<testsupport::EnvironmentVariable> display_;
    std::optional<testsupport::EnvironmentVariable> platform_;
    std::unique_ptr<QApplication> application_;
    std::unique_ptr<testing::XTestKeyboard> keyboard_;
    std::unique_ptr<SettingsManager> settings_;
    std::unique_ptr<HotkeySettingsView> view_;
};

TEST_F(HotkeyRecorderDesktopTest, CombinationTypedOnTheKeyboard) {
    record();
    key(XK_Super_L, true);
    key(XK_Shift_L, true);
    tap(XK_k);
    key(XK_Shift_L, false);
    key(XK_Super_L, false);
    ASSERT_TRUE(recordingEnds());
    EXPECT_EQ(storedHotkey(), "40:1179648");
    EXPECT_EQ(settings_->hotkeyConfig().displayName(), "Shift+Super+K");
}

TEST_F(HotkeyRecorderDesktopTest, RightAltAlone) {
    record();
    tap(XK_Alt_R);
    ASSERT_TRUE(recordingEnds());
    EXPECT_EQ(storedHotkey(), "61:0");
}

TEST_F(HotkeyRecorderDesktopTest, ShiftedSymbolIsItsKeyWithShift) {
    record();
    key(XK_Shift_L, true);
    tap(XK_1);
    key(XK_Shift_L, false);
    ASSERT_TRUE(recordingEnds());
    EXPECT_EQ(storedHotkey(), "18:131072");
}

TEST_F(HotkeyRecorderDesktopTest, FunctionKeyWithItsLauncherName) {
    record();
    // Common keymaps give F18's key the launcher name; the table knows both.
    unsigned long keysym = keyboard_->hasKey(XK_F18) ? XK_F18 : XF86XK_Launch9;
    tap(keysym);
    ASSERT_TRUE(recordingEnds());
    EXPECT_EQ(storedHotkey(), "79:0");
}

TEST_F(HotkeyRecorderDesktopTest, EscapeCancels) {
    settings_->setHotkeyConfig(*HotkeyConfig::fromSerialized("61:0"));
    record();
    tap(XK_Escape);
    ASSERT_TRUE(recordingEnds());
    EXPECT_EQ(storedHotkey(), "61:0");
}

}  // namespace
}  // namespace quillora
