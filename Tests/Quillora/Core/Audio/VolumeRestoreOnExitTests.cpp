#include "Quillora/Core/Audio/VolumeRestoreOnExit.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "Platform/Audio/FakeAudioHardware.hpp"
#include "Quillora/Core/Audio/SystemVolumeManager.hpp"
#include "Tests/Support/Qt/QtApplication.hpp"

namespace quillora {
namespace {

// A stereo output at 80 %, lowered as a dictation in progress would have it.
class VolumeRestoreOnExitTest : public testing::Test {
protected:
    void SetUp() override {
        hardware_.setDefaultOutput(2);
        hardware_.setOutput(2, {{{0, 0.8f}, {1, 0.8f}, {2, 0.8f}}, {}});
    }

    avf::FakeAudioHardware hardware_;
};

TEST_F(VolumeRestoreOnExitTest, NormalQuitPutsTheVolumeBack) {
    QCoreApplication application(testsupport::qtArgc(), testsupport::qtArgv());
    SystemVolumeManager volume(hardware_);
    VolumeRestoreOnExit guard(volume);
    volume.duck();
    ASSERT_EQ(hardware_.volume(2, 1), 0.05f);
    bool restoredBeforeLoopEnded = false;
    QObject::connect(&application, &QCoreApplication::aboutToQuit, [&] {
        // Connected after the guard: runs after it.
        restoredBeforeLoopEnded = hardware_.volume(2, 1) == 0.8f;
    });
    QTimer::singleShot(0, &application, &QCoreApplication::quit);
    EXPECT_EQ(application.exec(), 0);
    EXPECT_TRUE(restoredBeforeLoopEnded);
    EXPECT_FALSE(volume.isDucked());
}

TEST_F(VolumeRestoreOnExitTest, TerminationSignalQuitsThroughTheEventLoopAndPutsTheVolumeBack) {
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        QCoreApplication application(testsupport::qtArgc(), testsupport::qtArgv());
        SystemVolumeManager volume(hardware_);
        VolumeRestoreOnExit guard(volume);
        volume.duck();
        ASSERT_EQ(hardware_.volume(2, 1), 0.05f);
        // The signal only wakes the loop; the loop restores and quits.
        std::raise(number);
        EXPECT_EQ(application.exec(), 0) << number;
        EXPECT_EQ(guard.receivedSignal(), number);
        EXPECT_EQ(hardware_.volume(2, 1), 0.8f) << number;
        EXPECT_EQ(hardware_.volume(2, 2), 0.8f) << number;
    }
    // Without a guard the signals have their usual meaning again.
    struct sigaction current;
    sigaction(SIGTERM, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
}

// A log that writes to standard error, so the process that exits shows what it did.
class StandardErrorSink : public oslog::Sink {
public:
    bool isEnabled(oslog::LogType) const override { return true; }
    void write(const oslog::Record& record) override { std::fprintf(stderr, "%s\n", record.message.c_str()); }
};

// exit() from elsewhere ends the process as asked: no exit handler reaches for the volume
// manager, whose collaborators exit() may already have taken down.
TEST_F(VolumeRestoreOnExitTest, ExitFromElsewhereRunsNoTeardown) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            oslog::setSink(std::make_shared<StandardErrorSink>());
            QCoreApplication application(testsupport::qtArgc(), testsupport::qtArgv());
            SystemVolumeManager volume(hardware_);
            VolumeRestoreOnExit guard(volume);
            volume.duck();
            std::exit(3);
        },
        testing::ExitedWithCode(3), "^Volume ducked: 0.80 → 0.05\n$");
}

}  // namespace
}  // namespace quillora
