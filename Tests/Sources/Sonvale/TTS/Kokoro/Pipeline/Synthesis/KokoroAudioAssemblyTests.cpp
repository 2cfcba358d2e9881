/*
 * These tests pin down how predicted chunks become the final samples: joining with a 192-sample
 * crossfade or a pause, dividing by the peak, de-essing and changing the speed. The functions
 * called here work on 24 kHz float audio. Joining grows one vector across calls, so each
 * expectation in the first test builds on the length left by the one before. Peak division and
 * de-essing take the joined audio together with the separate chunks, because both are handed back
 * to callers and must be treated alike.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "Sonvale/Shared/Signal/AudioPostProcessor.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Synthesis/KokoroAudioAssembly.hpp"

namespace {

namespace synth = sonvale::KokoroSynthesizer;

TEST(KokoroAudioJoin, CrossfadesOrPausesBetweenChunks) {
    std::vector<float> joined;
    synth::appendChunkAudio(joined, std::vector<float>(1000, 1.0f), 0);
    EXPECT_EQ(joined.size(), 1000u);
    synth::appendChunkAudio(joined, std::vector<float>(1000, 2.0f), 0);
    // 1000 + 1000 - 192 = 1808: the crossfade overlaps the last 192 samples of the old audio with
    // the first 192 of the new, so the join shortens the sum.
    ASSERT_EQ(joined.size(), 1808u);
    EXPECT_FLOAT_EQ(joined[807], 1.0f);
    for (int k = 0; k < 192; ++k) {
        // Dividing by 191 rather than 192 makes the first overlapped sample entirely old audio and
        // the last entirely new, with no step at either end.
        const float rising = static_cast<float>(k) / 191.0f;
        EXPECT_NEAR(joined[808 + k], 1.0f * (1 - rising) + 2.0f * rising, 1e-5) << k;
    }
    EXPECT_FLOAT_EQ(joined[1000], 2.0f);
    EXPECT_FLOAT_EQ(joined[1807], 2.0f);

    // A chunk shorter than the crossfade overlaps completely; a single sample replaces the last.
    synth::appendChunkAudio(joined, std::vector<float>(100, 3.0f), 0);
    EXPECT_EQ(joined.size(), 1808u);
    EXPECT_FLOAT_EQ(joined[1807], 3.0f);
    synth::appendChunkAudio(joined, {5.0f}, 0);
    EXPECT_EQ(joined.size(), 1808u);
    EXPECT_FLOAT_EQ(joined[1807], 5.0f);

    // A pause puts silence between the chunks and no crossfade.
    synth::appendChunkAudio(joined, std::vector<float>(10, 4.0f), 250);
    // 250 ms at 24 kHz is 6000 zeros, so the new chunk starts at 1808 + 6000 = 7808 and keeps all
    // of its 10 samples.
    ASSERT_EQ(joined.size(), 1808u + 6000u + 10u);
    EXPECT_FLOAT_EQ(joined[1807], 5.0f);
    EXPECT_TRUE(std::all_of(joined.begin() + 1808, joined.begin() + 7808, [](float v) { return v == 0; }));
    EXPECT_FLOAT_EQ(joined[7808], 4.0f);
    // An empty chunk without a pause adds nothing: the length stays 7808 + 10.
    synth::appendChunkAudio(joined, {}, 0);
    EXPECT_EQ(joined.size(), 7818u);
}

TEST(KokoroAudioPeak, DividesEverythingByTheJoinedPeak) {
    std::vector<float> joined{0.5f, -2.0f, 1.0f};
    std::vector<std::vector<float>> chunks{{0.5f}, {-2.0f, 4.0f}};
    // The divisor is the largest magnitude in the joined audio, here 2 from the sample -2. The
    // chunk's own 4 has no say and ends at 2, above full scale.
    synth::normalizePeak(joined, chunks);
    EXPECT_EQ(joined, (std::vector<float>{0.25f, -1.0f, 0.5f}));
    EXPECT_EQ(chunks[1], (std::vector<float>{-1.0f, 2.0f}));
    // Silence has a peak of 0 and must come back unchanged instead of being divided by it.
    std::vector<float> silence(4, 0.0f);
    std::vector<std::vector<float>> none;
    synth::normalizePeak(silence, none);
    EXPECT_EQ(silence, std::vector<float>(4, 0.0f));
}

TEST(KokoroAudioDeEss, FiltersJoinedAudioAndEachChunkFromRest) {
    std::vector<float> chunk(480);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = std::sin(0.9f * static_cast<float>(i));
    std::vector<float> joined = chunk;
    joined.insert(joined.end(), chunk.begin(), chunk.end());
    std::vector<std::vector<float>> chunks{chunk, chunk};
    auto expected = chunk;
    sonvale::AudioPostProcessor::applyTtsPostProcessing(expected, 24000, -3, false);
    // The joined audio is filtered in one pass, so the filter's state carries over the seam, while
    // each chunk starts afresh. That is why two equal chunks must give equal results.
    auto joinedExpected = joined;
    sonvale::AudioPostProcessor::applyTtsPostProcessing(joinedExpected, 24000, -3, false);
    synth::deEss(joined, chunks);
    EXPECT_EQ(chunks[0], expected);
    EXPECT_EQ(chunks[1], expected);
    EXPECT_EQ(joined, joinedExpected);
    EXPECT_NE(joined, chunk);
}

// Upward zero crossings per second of 24 kHz audio: the frequency of a sine.
double frequencyOf(const std::vector<float>& samples) {
    int crossings = 0;
    // The first sample of a sine starting at 0 has no predecessor and is not counted, so one
    // second of 300 Hz may give 299. The tolerances of the callers allow for that.
    for (std::size_t i = 1; i < samples.size(); ++i) crossings += samples[i - 1] < 0 && samples[i] >= 0;
    return crossings * 24000.0 / static_cast<double>(samples.size());
}

TEST(KokoroAudioSpeed, EveryFactorAwayFromOneIsAppliedByResampling) {
    std::vector<float> tone(24000);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 300.0 * static_cast<double>(i) / 24000.0));
    }
    ASSERT_NEAR(frequencyOf(tone), 300, 2);
    struct Case {
        float factor;
        double speed;  // the factor actually applied
    };
    // Factors between 1 and 2 and below 1 alike change the timing; 0 and negatives count as 0.1.
    for (auto [factor, speed] : {Case{1.5f, 1.5}, Case{1.2f, 1.2}, Case{2.0f, 2.0}, Case{0.5f, 0.5}, Case{0.8f, 0.8},
                                 Case{0.0f, 0.1}, Case{-3.0f, 0.1}}) {
        SCOPED_TRACE(factor);
        auto adjusted = synth::adjustSamples(tone, factor);
        EXPECT_NEAR(static_cast<double>(adjusted.size()), 24000 / speed, 24000 / speed * 0.01 + 2);
        // Resampling moves the pitch along with the length: at 1.5 the 24000 samples become about
        // 16000 and the 300 Hz tone is heard at 450 Hz.
        EXPECT_NEAR(frequencyOf(adjusted), 300 * speed, 300 * speed * 0.02 + 1);
    }
    // Factors this close to 1 return the input sample for sample, so nothing is lost to a needless
    // resampling.
    EXPECT_EQ(synth::adjustSamples(tone, 1.005f), tone);
    EXPECT_EQ(synth::adjustSamples(tone, 0.995f), tone);
    EXPECT_TRUE(synth::adjustSamples({}, 2.0f).empty());
    EXPECT_FALSE(synth::changesSpeed(1.009f));
    EXPECT_TRUE(synth::changesSpeed(1.5f));
    EXPECT_FALSE(synth::changesSpeed(std::numeric_limits<float>::quiet_NaN()));
}

// A caller's speed far above any useful one is read as the highest: the audio is a tenth as
// long, never empty, and a factor like 1e30 does not leave the resampler working for ever.
TEST(KokoroAudioSpeed, FactorsAboveTenCountAsTen) {
    const std::vector<float> samples(24000, 0.25f);
    for (float factor : {10.0f, 1e5f, std::numeric_limits<float>::infinity(), 1e30f}) {
        SCOPED_TRACE(factor);
        // 24000 / 10 = 2400, with the same allowance of 1% plus 2 samples as above.
        ASSERT_NEAR(static_cast<double>(synth::adjustSamples(samples, factor).size()), 2400, 26);
    }
}

}  // namespace
