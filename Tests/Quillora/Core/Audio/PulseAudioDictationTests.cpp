// Capture and ducking on a private PulseAudio server: a microphone fed from a FIFO and a
// null sink whose volume is read back.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "Platform/Audio/PulseAudioEngine.hpp"
#include "Platform/Audio/PulseAudioHardware.hpp"
#include "Quillora/Core/Audio/AudioCaptureManager.hpp"
#include "Quillora/Core/Audio/AudioDeviceManager.hpp"
#include "Quillora/Core/Audio/SystemVolumeManager.hpp"
#include "Tests/Support/PulseAudioServer.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace quillora {
namespace {

class PulseAudioDictationTest : public testsupport::PulseAudioServerTest {};

TEST_F(PulseAudioDictationTest, RecordsTheMicrophoneAsOneBufferWithItsLevels) {
    avf::PulseAudioEngine engine(server_->server());
    avf::PulseAudioHardware hardware(server_->server());
    AudioCaptureManager capture(AudioCaptureManager::Config::dictation(), engine, hardware);
    std::mutex mutex;
    std::condition_variable loudHeard;
    std::vector<float> levels;
    capture.onAudioLevel = [&](float level) {
        std::lock_guard lock(mutex);
        levels.push_back(level);
        loudHeard.notify_all();
    };
    // The device chosen in the menu, by its UID.
    AudioDeviceManager devices(hardware, std::nullopt, nullptr);
    ASSERT_EQ(devices.availableDevices().size(), 1u);
    capture.startCapture(devices.availableDevices()[0].uid);

    // One second of a loud tone, then quiet that pushes it through in whole buffers.
    auto spoken = testsupport::PulseAudioServer::tone(1.0, 0.5f);
    spoken.resize(spoken.size() + 8192, 0.0f);
    ASSERT_TRUE(server_->speak(spoken));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(loudHeard.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::count_if(levels.begin(), levels.end(), [](float l) { return l > -10.0f; }) >= 3 &&
                   levels.back() < -40.0f;
        }));
    }
    auto recording = capture.stopCapture();
    ASSERT_TRUE(recording.has_value());
    EXPECT_EQ(recording->format(), *avf::AudioFormat::standard(16000, 1));
    EXPECT_GE(recording->frameLength(), 16000u);
    // A 0.5 amplitude sine: -9.03 dB over the tone.
    auto samples = recording->channelSamples(0);
    auto first = std::find_if(samples.begin(), samples.end(), [](float x) { return std::fabs(x) > 0.1f; });
    ASSERT_NE(first, samples.end());
    double sum = 0;
    for (auto it = first; it != first + 16000 && it != samples.end(); ++it) sum += double(*it) * *it;
    EXPECT_NEAR(20 * std::log10(std::sqrt(sum / 16000)), -9.03, 0.1);
}

// A microphone that records at 8 kHz, as a headset's speech channel does, and that the server
// reads in blocks as long as the latency its recording streams ask for. A release of the
// hotkey 0.4 s after the last block came in must still find those 0.4 s in the recording:
// the user's last word is in them.
TEST_F(PulseAudioDictationTest, WhatWasSpokenJustBeforeTheStopIsInTheRecording) {
    ASSERT_TRUE(server_->loadModule("module-null-source source_name=headset rate=8000 channels=1"));
    avf::PulseAudioEngine engine(server_->server());
    avf::PulseAudioHardware hardware(server_->server());
    AudioCaptureManager capture(AudioCaptureManager::Config::dictation(), engine, hardware);
    std::mutex mutex;
    std::condition_variable arrived;
    int buffers = 0;
    capture.onAudioLevel = [&](float) {
        std::lock_guard lock(mutex);
        ++buffers;
        arrived.notify_all();
    };
    capture.startCapture("headset");
    const auto started = std::chrono::steady_clock::now();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(20), [&] { return buffers > 0; }));
    }
    // The user goes on speaking for a moment after audio last came in, then lets go.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const double spokenSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto recording = capture.stopCapture();
    ASSERT_TRUE(recording.has_value());
    const double recordedSeconds = recording->frameLength() / 16000.0;
    // A server held up on a loaded machine may still owe a few fragments at the stop; a
    // fragment of the tap size held back loses the whole 0.4 s.
    EXPECT_GT(recordedSeconds, spokenSeconds - 0.3) << "spoken " << spokenSeconds << " s";
}

TEST_F(PulseAudioDictationTest, DuckLowersTheDefaultSinkAndRestoreRaisesIt) {
    avf::PulseAudioHardware hardware(server_->server());
    auto sink = hardware.defaultOutputDevice();
    ASSERT_TRUE(sink.has_value());
    ASSERT_TRUE(hardware.setOutputVolume(*sink, 0, 0.8f));
    SystemVolumeManager volume(hardware);
    volume.duck();
    EXPECT_NEAR(*hardware.outputVolume(*sink, 1), 0.05f, 1e-4);
    EXPECT_NEAR(*hardware.outputVolume(*sink, 2), 0.05f, 1e-4);
    volume.restore();
    EXPECT_NEAR(*hardware.outputVolume(*sink, 1), 0.8f, 1e-4);
    EXPECT_NEAR(*hardware.outputVolume(*sink, 2), 0.8f, 1e-4);
}

// What a run that ended while ducked leaves on disk brings a real sink back: found by its
// name, still at the duck level as the server rounds it. (The run that ducked stays in this
// process: libpulse refuses to work in a forked child once the parent has used it.)
TEST_F(PulseAudioDictationTest, TheNextLaunchRaisesASinkThatAnEarlierRunLeftLowered) {
    testsupport::ScratchFolder scratch;
    const auto stateFile = scratch / std::string(SystemVolumeManager::stateFileName);
    avf::PulseAudioHardware hardware(server_->server());
    auto sink = hardware.defaultOutputDevice();
    ASSERT_TRUE(sink.has_value());
    ASSERT_TRUE(hardware.setOutputVolume(*sink, 0, 0.8f));
    SystemVolumeManager earlierRun(hardware, stateFile);
    earlierRun.duck();
    ASSERT_NEAR(*hardware.outputVolume(*sink, 1), 0.05f, 1e-4);

    avf::PulseAudioHardware nextLaunchHardware(server_->server());
    SystemVolumeManager nextLaunch(nextLaunchHardware, stateFile);
    nextLaunch.restoreAfterCrash();
    EXPECT_NEAR(*hardware.outputVolume(*sink, 1), 0.8f, 1e-4);
    EXPECT_NEAR(*hardware.outputVolume(*sink, 2), 0.8f, 1e-4);
    EXPECT_FALSE(std::filesystem::exists(stateFile));
}

TEST(PulseAudioWithoutServerDictationTest, CaptureFailsWithTheReasonAndNothingDucks) {
    const std::string nowhere = "unix:/nonexistent/pulse/native";
    avf::PulseAudioEngine engine(nowhere);
    avf::PulseAudioHardware hardware(nowhere);
    AudioCaptureManager capture(AudioCaptureManager::Config::dictation(), engine, hardware);
    try {
        capture.startCapture(std::nullopt);
        FAIL() << "capture started without a server";
    } catch (const AudioCaptureError& error) {
        EXPECT_EQ(error.errorCase(), AudioCaptureError::Case::engineStartFailed);
        EXPECT_EQ(std::string(error.what()),
                  "Audio engine failed to start: Cannot connect to the PulseAudio server: Connection refused");
    }
    SystemVolumeManager volume(hardware);
    volume.duck();
    EXPECT_FALSE(volume.isDucked());
}

}  // namespace
}  // namespace quillora
