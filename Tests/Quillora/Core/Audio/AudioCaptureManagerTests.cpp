#include "Quillora/Core/Audio/AudioCaptureManager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Platform/Audio/FakeAudioEngine.hpp"
#include "Platform/Audio/FakeAudioHardware.hpp"

namespace quillora {
namespace {

using avf::AudioFormat;

// A capture over a fake device whose clock the test moves: each delivered buffer is taken to
// be as long as its frames say, so the silence rule sees the recording's own time.
class CaptureHarness {
public:
    CaptureHarness() : manager(AudioCaptureManager::Config::dictation(), engine, hardware, [this] { return now; }) {
        hardware.setInputs({{1, "Built-in Microphone", "builtin-mic", 1}, {2, "USB Headset", "usb-headset", 2}});
        manager.onAudioLevel = [this](float level) { levels.push_back(level); };
        manager.onSilenceTimeout = [this] { timeouts.push_back(delivered); };
    }

    // Delivers a buffer of `frames` frames, every sample `value`, after moving the clock by
    // the buffer's duration.
    bool play(uint32_t frames, float value) {
        auto buffer = engine.makeBuffer(frames, value);
        now += std::chrono::microseconds(static_cast<int64_t>(1e6 * frames / buffer.format().sampleRate()));
        ++delivered;
        return engine.deliver(buffer);
    }

    avf::FakeAudioEngine engine;
    avf::FakeAudioHardware hardware;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::vector<float> levels;
    std::vector<int> timeouts;  // the number of the buffer at each timeout
    int delivered = 0;
    AudioCaptureManager manager;
};

TEST(AudioCaptureManagerTest, EveryBufferBecomes16kHzMonoFloat) {
    struct Case {
        double rate;
        uint32_t expectedFrames;
    };
    for (const Case& c : {Case{48000, 1365}, Case{44100, 1486}, Case{16000, 4096}}) {
        CaptureHarness h;
        h.engine.setDefaultFormat(AudioFormat::standard(c.rate, 1));
        h.manager.startCapture(std::nullopt);
        EXPECT_EQ(h.engine.tapBufferSize(), 4096u);
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(h.play(4096, 0.25f));
        auto recording = h.manager.stopCapture();
        ASSERT_TRUE(recording.has_value());
        EXPECT_EQ(recording->format(), *AudioFormat::standard(16000, 1));
        // No buffer exceeds its share, and the converter's last frames come out at the end:
        // the whole recording is as long as the input at 16 kHz.
        EXPECT_EQ(h.levels.size(), 10u) << c.rate;
        double expected = 10 * 4096 * 16000.0 / c.rate;
        EXPECT_NEAR(recording->frameLength(), expected, 2.0) << c.rate;
        EXPECT_LE(recording->frameLength(), 10 * c.expectedFrames + 200) << c.rate;
        // A constant signal stays constant away from the edges.
        auto samples = recording->channelSamples(0);
        EXPECT_NEAR(samples[samples.size() / 2], 0.25f, 1e-3) << c.rate;
    }
}

// Each buffer's output share is rounded down; the fractions build up in the converter until
// they alone fill an output buffer. The buffer delivered then must still be converted: no
// stretch of the recording goes missing, however the device cuts its buffers.
TEST(AudioCaptureManagerTest, NoInputIsLostWhenTheRoundedDownSharesAddUp) {
    struct Case {
        double rate;
        uint32_t framesPerBuffer;
        double seconds;
    };
    const Case cases[] = {
        {48000, 4096, 90}, {48000, 100, 5}, {48000, 7, 2}, {44100, 7, 2},
    };
    for (const Case& c : cases) {
        CaptureHarness h;
        h.engine.setDefaultFormat(AudioFormat::standard(c.rate, 1));
        h.manager.onAudioLevel = nullptr;
        h.manager.startCapture(std::nullopt);
        const auto buffers = static_cast<uint64_t>(c.rate * c.seconds / c.framesPerBuffer);
        // A ramp, so that a dropped or repeated stretch shows as a jump.
        auto buffer = h.engine.makeBuffer(c.framesPerBuffer, 0);
        uint64_t played = 0;
        for (uint64_t i = 0; i < buffers; ++i) {
            for (uint32_t f = 0; f < c.framesPerBuffer; ++f) {
                buffer.floatChannelData()[0][f] = static_cast<float>(played + f) / static_cast<float>(c.rate) / 1000.0f;
            }
            played += c.framesPerBuffer;
            ASSERT_TRUE(h.engine.deliver(buffer));
        }
        auto recording = h.manager.stopCapture();
        ASSERT_TRUE(recording.has_value());
        const std::string name = std::to_string(c.rate) + " Hz, " + std::to_string(c.framesPerBuffer) + " frames";
        EXPECT_NEAR(recording->frameLength(), played * 16000.0 / c.rate, 2.0) << name;
        // The ramp rises by 1/16e6 per output frame; away from the filter's edges every step is that.
        auto samples = recording->channelSamples(0);
        double largestStep = 0;
        for (size_t i = 1000; i + 1000 < samples.size(); ++i) {
            largestStep = std::max(largestStep, std::abs(double(samples[i]) - double(samples[i - 1])));
        }
        EXPECT_LT(largestStep, 1e-6) << name;
    }
}

TEST(AudioCaptureManagerTest, StereoDeviceIsMixedToMono) {
    CaptureHarness h;
    h.engine.setDefaultFormat(AudioFormat::standard(16000, 2));
    h.manager.startCapture(std::nullopt);
    auto buffer = h.engine.makeBuffer(4096, 0);
    for (uint32_t i = 0; i < 4096; ++i) {
        buffer.floatChannelData()[0][i] = 0.2f;
        buffer.floatChannelData()[1][i] = 0.4f;
    }
    ASSERT_TRUE(h.engine.deliver(buffer));
    auto recording = h.manager.stopCapture();
    ASSERT_TRUE(recording.has_value());
    EXPECT_EQ(recording->format().channelCount(), 1u);
    EXPECT_EQ(recording->frameLength(), 4096u);
    for (float sample : recording->channelSamples(0)) ASSERT_NEAR(sample, 0.3f, 1e-6);
}

// A sample that is not a number (a faulty driver or sound filter can hand one over) must not
// reach the recogniser, which refuses a whole recording holding one, nor turn the level meter
// and the silence rule into nonsense: it is taken as silence, and the recording keeps its
// length and the samples around it.
TEST(AudioCaptureManagerTest, SamplesThatAreNotNumbersBecomeSilence) {
    struct Case {
        double rate;
        uint32_t channels;
        float bad;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    for (const Case& c : {Case{16000, 1, nan}, Case{16000, 1, infinity}, Case{48000, 1, -infinity},
                          Case{48000, 2, nan}, Case{44100, 2, infinity}}) {
        const std::string name = std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels, " +
                                 std::to_string(c.bad);
        CaptureHarness h;
        h.engine.setDefaultFormat(AudioFormat::standard(c.rate, c.channels));
        h.manager.startCapture(std::nullopt);
        ASSERT_TRUE(h.play(4096, 0.1f));
        auto faulty = h.engine.makeBuffer(4096, 0.1f);
        faulty.floatChannelData()[c.channels - 1][2000] = c.bad;
        ASSERT_TRUE(h.engine.deliver(faulty));
        ASSERT_TRUE(h.play(4096, 0.1f));
        auto recording = h.manager.stopCapture();
        ASSERT_TRUE(recording.has_value()) << name;

        EXPECT_NEAR(recording->frameLength(), 3 * 4096 * 16000.0 / c.rate, 2.0) << name;
        const auto samples = recording->channelSamples(0);
        EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float s) { return std::isfinite(s); })) << name;
        // Away from the bad sample (and the converter's edges) the signal is as spoken.
        const auto third = samples.size() / 3;
        EXPECT_NEAR(samples[third / 2], 0.1f, 1e-3) << name;
        EXPECT_NEAR(samples[samples.size() - third / 2], 0.1f, 1e-3) << name;
        ASSERT_EQ(h.levels.size(), 3u) << name;
        for (float level : h.levels) EXPECT_NEAR(level, -20.0f, 0.5f) << name;
    }
}

TEST(AudioCaptureManagerTest, LevelOfEachBufferIsReported) {
    CaptureHarness h;
    h.engine.setDefaultFormat(AudioFormat::standard(16000, 1));
    h.manager.startCapture(std::nullopt);
    h.play(4096, 0.1f);
    h.play(4096, 0.0f);
    h.play(4096, 0.01f);
    h.manager.stopCapture();
    ASSERT_EQ(h.levels.size(), 3u);
    EXPECT_NEAR(h.levels[0], -20.0f, 1e-3);
    EXPECT_EQ(h.levels[1], -std::numeric_limits<float>::infinity());
    EXPECT_NEAR(h.levels[2], -40.0f, 1e-3);
}

TEST(AudioCaptureManagerTest, SilenceAfterSpeechEndsTheDictation) {
    CaptureHarness h;
    h.engine.setDefaultFormat(AudioFormat::standard(16000, 1));
    h.manager.startCapture(std::nullopt);
    // 4096 frames at 16 kHz are 0.256 s. Quiet first: nothing.
    for (int i = 0; i < 10; ++i) h.play(4096, 0.0f);
    EXPECT_TRUE(h.timeouts.empty());
    h.play(4096, 0.1f);  // buffer 11: speech
    // -40 dB exactly is not speech. The 6th quiet buffer is 1.536 s after the speech.
    for (int i = 0; i < 7; ++i) h.play(4096, 0.01f);
    EXPECT_EQ(h.timeouts, (std::vector<int>{17, 18}));
    h.manager.stopCapture();

    // A new capture forgets the speech of the last one.
    h.timeouts.clear();
    h.manager.startCapture(std::nullopt);
    for (int i = 0; i < 10; ++i) h.play(4096, 0.0f);
    EXPECT_TRUE(h.timeouts.empty());
    h.manager.stopCapture();
}

TEST(AudioCaptureManagerTest, StopWithoutRecordingGivesNothing) {
    CaptureHarness h;
    EXPECT_FALSE(h.manager.stopCapture().has_value());  // never started
    h.manager.startCapture(std::nullopt);
    EXPECT_TRUE(h.manager.isCapturing());
    EXPECT_FALSE(h.manager.stopCapture().has_value());  // started, nothing arrived
    EXPECT_FALSE(h.manager.isCapturing());
    EXPECT_FALSE(h.engine.isRunning());
    EXPECT_FALSE(h.play(4096, 0.5f));  // the tap is gone
}

TEST(AudioCaptureManagerTest, SecondStartLeavesTheFirstCaptureRunning) {
    CaptureHarness h;
    h.manager.startCapture(std::string("builtin-mic"));
    h.play(4800, 0.5f);
    h.manager.startCapture(std::string("usb-headset"));
    h.play(4800, 0.5f);
    EXPECT_EQ(h.engine.deviceChoices().size(), 1u);
    auto recording = h.manager.stopCapture();
    ASSERT_TRUE(recording.has_value());
    EXPECT_NEAR(recording->frameLength(), 3200, 2);
}

TEST(AudioCaptureManagerTest, TheLastFramesOfTheDeviceAreKept) {
    CaptureHarness h;
    h.engine.setDefaultFormat(AudioFormat::standard(16000, 1));
    h.manager.startCapture(std::nullopt);
    h.play(4096, 0.5f);
    h.engine.setUndeliveredTail(h.engine.makeBuffer(1000, 0.5f));
    auto recording = h.manager.stopCapture();
    ASSERT_TRUE(recording.has_value());
    EXPECT_EQ(recording->frameLength(), 5096u);
}

TEST(AudioCaptureManagerTest, DeviceChoiceFollowsTheUid) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> starts;       // one capture per UID, in order
        std::optional<std::string> deviceOfLastCapture;       // none: the system's default input
    };
    const Case cases[] = {
        {"present UID", {std::string("usb-headset")}, std::string("usb-headset")},
        {"no UID", {std::nullopt}, std::nullopt},
        {"auto", {std::string("auto")}, std::nullopt},
        {"auto after an explicit choice", {std::string("usb-headset"), std::string("auto")}, std::nullopt},
        {"none after an explicit choice", {std::string("usb-headset"), std::nullopt}, std::nullopt},
        {"missing UID keeps the device before", {std::string("usb-headset"), std::string("gone")},
         std::string("usb-headset")},
        {"missing UID at first is the default", {std::string("gone")}, std::nullopt},
    };
    for (const Case& c : cases) {
        CaptureHarness h;
        for (const auto& uid : c.starts) {
            h.manager.startCapture(uid);
            h.manager.stopCapture();
        }
        EXPECT_EQ(h.engine.inputDevice(), c.deviceOfLastCapture) << c.name;
    }
    // A device list that cannot be read keeps the current device too.
    CaptureHarness h;
    h.manager.startCapture(std::string("usb-headset"));
    h.manager.stopCapture();
    h.hardware.setUnreachable(true);
    h.manager.startCapture(std::string("builtin-mic"));
    EXPECT_EQ(h.engine.inputDevice(), std::string("usb-headset"));
}

// The chosen microphone is unplugged: the stored UID matches nothing and the device used
// before is that same gone device, so the capture falls back to the default input rather
// than failing every dictation until another microphone is chosen.
TEST(AudioCaptureManagerTest, AChosenDeviceThatWentAwayFallsBackToTheDefaultInput) {
    CaptureHarness h;
    h.manager.startCapture(std::string("usb-headset"));
    h.manager.stopCapture();
    h.hardware.setInputs({{1, "Built-in Microphone", "builtin-mic", 1}});
    h.engine.setDeviceFormat("usb-headset", std::nullopt);
    EXPECT_NO_THROW(h.manager.startCapture(std::string("usb-headset")));
    EXPECT_TRUE(h.manager.isCapturing());
    EXPECT_EQ(h.engine.inputDevice(), std::nullopt);
    EXPECT_TRUE(h.play(4800, 0.5f));
    EXPECT_TRUE(h.manager.stopCapture().has_value());
}

TEST(AudioCaptureManagerTest, FailuresToStartCarryTheirTexts) {
    struct Case {
        const char* name;
        std::function<void(CaptureHarness&)> arrange;
        AudioCaptureError::Case errorCase;
        const char* text;
    };
    const Case cases[] = {
        {"no input device", [](CaptureHarness& h) { h.engine.setDefaultFormat(std::nullopt); },
         AudioCaptureError::Case::noInputNode, "No audio input node available"},
        {"no sound server", [](CaptureHarness& h) { h.engine.setUnreachable(true); },
         AudioCaptureError::Case::engineStartFailed,
         "Audio engine failed to start: Cannot connect to the sound server: Connection refused"},
        {"device refuses to start", [](CaptureHarness& h) { h.engine.failStart("Device or resource busy"); },
         AudioCaptureError::Case::engineStartFailed, "Audio engine failed to start: Device or resource busy"},
    };
    for (const Case& c : cases) {
        CaptureHarness h;
        c.arrange(h);
        try {
            h.manager.startCapture(std::nullopt);
            ADD_FAILURE() << c.name << ": started";
        } catch (const AudioCaptureError& error) {
            EXPECT_EQ(error.errorCase(), c.errorCase) << c.name;
            EXPECT_STREQ(error.what(), c.text) << c.name;
        }
        EXPECT_FALSE(h.manager.isCapturing()) << c.name;
        EXPECT_FALSE(h.play(4096, 0.5f)) << c.name << ": a tap was left behind";
        EXPECT_FALSE(h.manager.stopCapture().has_value()) << c.name;
    }
    // A target format that cannot exist.
    avf::FakeAudioEngine engine;
    avf::FakeAudioHardware hardware;
    AudioCaptureManager manager({0.0, 1, 4096}, engine, hardware);
    try {
        manager.startCapture(std::nullopt);
        ADD_FAILURE() << "started with a 0 Hz target";
    } catch (const AudioCaptureError& error) {
        EXPECT_EQ(error.errorCase(), AudioCaptureError::Case::conversionFailed);
        EXPECT_STREQ(error.what(), "Audio format conversion failed");
    }
    EXPECT_STREQ(AudioCaptureError::noBuffersCaptured().what(), "No audio buffers were captured");
}

TEST(AudioCaptureManagerTest, RecordsFromTheAudioThread) {
    CaptureHarness h;
    h.engine.setDefaultFormat(AudioFormat::standard(16000, 1));
    h.manager.onAudioLevel = nullptr;
    h.manager.startCapture(std::nullopt);
    std::thread audio([&] {
        for (int i = 0; i < 50; ++i) h.engine.deliver(h.engine.makeBuffer(4096, 0.1f));
    });
    audio.join();
    auto recording = h.manager.stopCapture();
    ASSERT_TRUE(recording.has_value());
    EXPECT_EQ(recording->frameLength(), 50u * 4096u);
}

}  // namespace
}  // namespace quillora
