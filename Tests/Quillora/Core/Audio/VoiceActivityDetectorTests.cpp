/*
 * Checks two separate parts of the voice activity detector: the level computed from one PCM
 * buffer, and the silence timeout tracked from call to call. The level cases are independent, each
 * buffer giving one figure in decibels. The timeout cases share one detector, whose answer depends
 * on the speech time kept from earlier calls, so their steps must run in order, on a clock that
 * the test moves by hand.
 */
#include "Quillora/Core/Audio/VoiceActivityDetector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillora {
namespace {

// perChannel must hold a value for each channel of the format, because the loop indexes it by
// channel number.
avf::PCMBuffer constantBuffer(const avf::AudioFormat& format, uint32_t frames, std::vector<float> perChannel) {
    auto buffer = avf::PCMBuffer::make(format, frames);
    buffer->setFrameLength(frames);
    float* const* channels = buffer->floatChannelData();
    for (uint32_t c = 0; c < format.channelCount(); ++c) {
        for (uint32_t i = 0; i < frames; ++i) channels[c][i] = perChannel[c];
    }
    return std::move(*buffer);
}

TEST(VoiceActivityDetectorTest, LevelIsTheFirstChannelsRmsInDecibels) {
    const auto mono = *avf::AudioFormat::standard(16000, 1);
    const auto stereo = *avf::AudioFormat::standard(16000, 2);
    const float minusInfinity = -std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        avf::PCMBuffer buffer;
        float level;
    };
    // The level is 20 * log10(RMS): a constant 0.1 gives -20 dB, and squaring drops the sign, so
    // -0.01 gives -40 dB. Averaging the power of both stereo channels would give about -3 dB
    // instead of -20.
    Case cases[] = {
        {"constant 0.1", constantBuffer(mono, 1024, {0.1f}), -20.0f},
        {"constant -0.01", constantBuffer(mono, 1024, {-0.01f}), -40.0f},
        {"full scale", constantBuffer(mono, 10, {1.0f}), 0.0f},
        {"digital silence", constantBuffer(mono, 1024, {0.0f}), minusInfinity},
        {"no frames", constantBuffer(mono, 0, {0.5f}), minusInfinity},
        {"second channel ignored", constantBuffer(stereo, 512, {0.1f, 1.0f}), -20.0f},
    };
    for (const Case& c : cases) {
        float level = VoiceActivityDetector::audioLevel(c.buffer);
        // Infinities need exact equality: the difference of two equal ones is NaN, which fails any
        // tolerance check.
        if (std::isinf(c.level)) {
            EXPECT_EQ(level, c.level) << c.name;
        } else {
            EXPECT_NEAR(level, c.level, 1e-4) << c.name;
        }
    }
    // A buffer without float samples has no level.
    auto integers = avf::PCMBuffer::make(*avf::AudioFormat::make(avf::CommonFormat::pcmFormatInt16, 16000, 1, false), 16);
    integers->setFrameLength(16);
    EXPECT_EQ(VoiceActivityDetector::audioLevel(*integers), minusInfinity);
    // A sine of amplitude 1 has an RMS of 1/sqrt(2): -3.01 dB.
    auto sine = constantBuffer(mono, 1600, {0});
    // 100 Hz at 16000 samples a second repeats every 160 samples, so 1600 frames hold ten whole
    // periods and no partial one shifts the mean square from 1/2.
    for (uint32_t i = 0; i < 1600; ++i) sine.floatChannelData()[0][i] = std::sin(2 * M_PI * 100 * i / 16000.0);
    EXPECT_NEAR(VoiceActivityDetector::audioLevel(sine), -3.0103f, 1e-3);
}

TEST(VoiceActivityDetectorTest, SilenceEndsOnlyAfterSpeechAndTheTimeout) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // The detector reads the captured variable at each call, so advancing it is all that makes
    // time pass.
    VoiceActivityDetector vad([&] { return now; });
    auto advance = [&](int milliseconds) { now += std::chrono::milliseconds(milliseconds); };
    // Quiet from the start, however long: never a timeout.
    for (int i = 0; i < 40; ++i) {
        // The calls span 3.9 s, more than twice the 1.5 s that ends a silence once speech has been
        // heard.
        EXPECT_FALSE(vad.updateSilenceTracking(false));
        advance(100);
    }
    EXPECT_FALSE(vad.lastSpeechTime.has_value());

    struct Step {
        int after;      // milliseconds since the previous step
        bool isSpeech;
        bool timeout;
    };
    const Step steps[] = {
        {0, true, false},     // speech at t = 0
        {500, false, false},  // 0.5 s quiet
        {500, false, false},  // 1.0 s
        {490, false, false},  // 1.49 s
        {10, false, true},    // exactly 1.5 s: the timeout
        {100, false, true},   // and every quiet buffer after it
        {100, true, false},   // speech again
        {1400, false, false},
        {100, false, true},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        // The clock moves before the call, so a step's delay is the gap in front of it. The second
        // speech falls at 1.7 s, and the timeout returns at 3.2 s.
        advance(steps[i].after);
        EXPECT_EQ(vad.updateSilenceTracking(steps[i].isSpeech), steps[i].timeout) << "step " << i;
    }
}

}  // namespace
}  // namespace quillora
