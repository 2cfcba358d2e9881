/*
 * Checks how VadManager turns per-chunk probabilities into speech segments: opening and closing
 * with two thresholds, minimum lengths, padding, and splitting of overlong speech. Most tests go
 * through segment(), which runs silent audio through a network with planned probabilities and
 * returns the segments as sample ranges. The audio's content plays no part there; only its length
 * and the plan matter. Others call the manager directly, to pass ready-made results or to look at
 * times and audio slices. Positions follow from chunks of 4096 samples at 16 kHz.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "PlannedVadModel.hpp"
#include "SpeechProbabilities.hpp"
#include "Tests/Support/ScratchFolder.hpp"
#include "Sonvale/VAD/VadManager.hpp"

using namespace sonvale;

namespace {

using vadtest::Q;
using vadtest::S;
using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

/// Segments as sample positions (exact: every expected position divides back exactly).
Ranges ranges(const std::vector<VadSegment>& segments) {
    Ranges out;
    // Times come back as doubles in seconds. Rounding to the nearest sample, not truncating, keeps
    // a product that lands just below a whole number from losing a sample.
    for (const auto& s : segments) out.emplace_back(std::llround(s.startTime * 16000), std::llround(s.endTime * 16000));
    return out;
}

/// Segmentation of silent audio through a network whose probabilities follow the plan.
Ranges segment(const std::vector<float>& plan, std::int64_t length, const VadSegmentationConfig& config) {
    testsupport::ScratchFolder scratch;
    VadManager manager(VadConfig::defaultConfig(), vadtest::plannedModel(scratch.path(), plan));
    return ranges(manager.segmentSpeech(std::vector<float>(static_cast<std::size_t>(length), 0.0f), config));
}

VadSegmentationConfig withoutPadding() {
    // With no padding, segment edges fall on chunk boundaries, so expected ranges are plain
    // multiples of 4096.
    VadSegmentationConfig config;
    config.speechPadding = 0;
    return config;
}

/// Splitting at 32704 samples: 2.3 s minus one chunk.
VadSegmentationConfig splitting() {
    // 2.3 s is 36800 samples, less one chunk 32704. Speech from 0 is still within it at chunk 7
    // (28672) and beyond it at chunk 8 (32768), which is where the splits in these tests are
    // triggered.
    auto config = withoutPadding();
    config.maxSpeechDuration = 2.3;
    return config;
}

}  // namespace

TEST(VadSegmentation, HysteresisMinimumsPaddingAndClamping) {
    // Kept as a float subtraction because a literal 0.7f may round to a neighbouring value, and
    // the case that uses it needs the threshold itself.
    const float N = 0.85f - 0.15f;  // the default negative threshold
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto minSilence = [] {
        VadSegmentationConfig c;
        // 0.512 s is exactly two chunks, 8192 samples. Silence from 8192 reaches that length at
        // the chunk starting at 16384, so speech closes there; if equality were not enough, the
        // speech at 20480 would join both parts into one segment.
        c.minSilenceDuration = 0.512;
        c.speechPadding = 0;
        return c;
    }();
    auto longSpeech = [] {
        VadSegmentationConfig c;
        c.minSpeechDuration = 0.5;
        return c;
    }();
    auto widePadding = [] {
        VadSegmentationConfig c;
        // 0.3 s is 4800 samples on each side, but the silence from 4096 to 12288 is only 8192
        // long. Both sides cannot have their full padding, so each takes 4096 and they meet at
        // 8192.
        c.speechPadding = 0.3;
        c.minSilenceDuration = 0.25;
        return c;
    }();
    struct Case {
        const char* name;
        std::vector<float> plan;
        std::int64_t length;
        VadSegmentationConfig config;
        Ranges expected;
    };
    // In the first case silence starts at 8192 and closes speech at the chunk starting at 20480,
    // after 12288 samples. The default padding of 1600 moves the end to 9792 and the next start
    // from 24576 to 22976; the last end stays at the audio's 28672.
    const Case cases[] = {
        {"silence closes, speech reopens, padding", {S, S, Q, Q, Q, Q, S}, 28672, {}, {{0, 9792}, {22976, 28672}}},
        {"one chunk, no padding beyond the audio", {S}, 4096, {}, {{0, 4096}}},
        {"trailing segment shorter than the minimum", {Q, S}, 4096 + 2000, {}, {}},
        {"closed segment shorter than the minimum", {S, Q, Q, Q, Q, Q}, 6 * 4096, longSpeech, {}},
        {"between the thresholds keeps speech open", {S, 0.8f, 0.8f, 0.8f, 0.8f, 0.8f, S}, 7 * 4096, {}, {{0, 7 * 4096}}},
        {"exactly the negative threshold is no silence", {S, N, N, N, N, N}, 6 * 4096, {}, {{0, 6 * 4096}}},
        {"exactly the speech threshold is speech", {0.85f}, 4096, {}, {{0, 4096}}},
        {"not a number neither opens nor silences", {nan, S, nan, nan, nan, nan}, 6 * 4096, withoutPadding(), {{4096, 6 * 4096}}},
        {"closes when the silence lasts exactly the minimum", {S, S, Q, Q, Q, S}, 6 * 4096, minSilence, {{0, 8192}, {20480, 24576}}},
        {"close neighbours meet halfway", {S, Q, Q, S}, 16384, widePadding, {{0, 8192}, {8192, 16384}}},
        {"speech beyond the audio is dropped", {Q, Q, Q, S}, 8192, {}, {}},
        {"speech is clamped to the audio", {S, S, S}, 5000, {}, {{0, 5000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(segment(c.plan, c.length, c.config), c.expected);
    }
}

TEST(VadSegmentation, OverlongSegmentsSplitAtTheBestSilence) {
    auto recent = splitting();
    recent.useMaxPossibleSilenceAtMaxSpeech = false;
    auto longSplitSilence = splitting();
    // 0.256 s is 4096 samples, exactly one chunk. A silence of that length does not qualify, so it
    // has to be longer than the minimum to become a candidate.
    longSplitSilence.minSilenceAtMaxSpeech = 0.256;
    auto unlimited = withoutPadding();
    unlimited.maxSpeechDuration = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<float> plan;
        VadSegmentationConfig config;
        Ranges expected;
    };
    const std::int64_t nine = 9 * 4096, ten = 10 * 4096;
    // A split ends the segment where the chosen silence starts and resumes where it ends, as in
    // 16384 and 20480. If there is no candidate, speech is cut at chunk 8 (32768); that chunk
    // opens nothing, so the next segment starts at 36864.
    const Case cases[] = {
        // Candidates (4096, 8192 long, lowest 0.5) and (16384, 4096 long, lowest 0.2).
        {"only the quiet candidate qualifies", {S, 0.5f, 0.5f, S, 0.2f, S, S, S, S}, splitting(), {{0, 16384}, {20480, nine}}},
        {"none quiet: the longest", {S, 0.5f, 0.5f, S, 0.4f, S, S, S, S}, splitting(), {{0, 4096}, {12288, nine}}},
        {"none quiet: the most recent", {S, 0.5f, 0.5f, S, 0.4f, S, S, S, S}, recent, {{0, 16384}, {20480, nine}}},
        {"equal candidates: the earlier", {S, 0.2f, S, 0.1f, S, S, S, S, S}, splitting(), {{0, 4096}, {8192, nine}}},
        {"no candidate: cut here, open nothing here", {S, S, S, S, S, S, S, S, S, S}, splitting(), {{0, 32768}, {36864, ten}}},
        {"silence ending at this chunk closes", {S, S, S, S, S, S, S, Q, S, S}, splitting(), {{0, 28672}, {36864, ten}}},
        {"a one-chunk silence is no candidate", {S, S, S, S, S, S, S, Q, S, S}, longSplitSilence, {{0, 32768}, {36864, ten}}},
        {"infinite maximum never splits", {S, S, S, S, S, S, S, S, S, S}, unlimited, {{0, ten}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(segment(c.plan, static_cast<std::int64_t>(c.plan.size()) * 4096, c.config), c.expected);
    }
}

TEST(VadSegmentation, ResultsTheCallerHoldsAndDegenerateInput) {
    testsupport::ScratchFolder scratch;
    VadManager manager(VadConfig::defaultConfig(), vadtest::plannedModel(scratch.path(), {S}));
    std::vector<VadResult> results(7);
    // The same plan as the first hysteresis case, but set on the results. The manager's own
    // network would report speech throughout and give one segment, so two segments show that the
    // given probabilities are used.
    const float plan[] = {S, S, Q, Q, Q, Q, S};
    for (std::size_t i = 0; i < results.size(); ++i) results[i].probability = plan[i];
    const auto segments = manager.segmentSpeech(results, 28672);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_DOUBLE_EQ(segments[0].endTime, 0.612);
    EXPECT_DOUBLE_EQ(segments[1].startTime, 1.436);
    EXPECT_DOUBLE_EQ(segments[1].endTime, 1.792);
    EXPECT_TRUE(manager.segmentSpeech(results, 0).empty());
    EXPECT_TRUE(manager.segmentSpeech(std::vector<VadResult>{}, 28672).empty());

    VadSegmentationConfig invalid;
    invalid.maxSpeechDuration = 0;
    // Both overloads reject the configuration with std::invalid_argument, not with VadError.
    EXPECT_THROW(manager.segmentSpeech(results, 28672, invalid), std::invalid_argument);
    EXPECT_THROW(manager.segmentSpeech(std::vector<float>(4096, 0.0f), invalid), std::invalid_argument);
}

TEST(VadSegmentation, ExplicitNegativeThresholdDerivesTheSpeechThreshold) {
    // 0.5 + 0.15 = 0.65: 0.7 is speech although below the manager's 0.85; 0.55 is between.
    VadSegmentationConfig config = withoutPadding();
    config.negativeThreshold = 0.5f;
    // Speech opens at 0 and the three chunks of 0.55 keep it open. Silence starts with the first
    // 0.4 at 16384 and closes at the last chunk, 12288 samples later. Had 0.55 counted as silence,
    // the segment would end at 4096.
    EXPECT_EQ(segment({0.7f, 0.55f, 0.55f, 0.55f, 0.4f, 0.4f, 0.4f, 0.4f}, 8 * 4096, config), (Ranges{{0, 16384}}));
}

TEST(VadSegmentation, AudioSlicesCoverExactlyTheirSamples) {
    testsupport::ScratchFolder scratch;
    VadManager manager(VadConfig::defaultConfig(), vadtest::plannedModel(scratch.path(), {Q, Q, S, S, Q, Q, Q, Q, S}));
    // A padding of 5 samples starts the first slice at 8187, a position that turns one
    // sample lower when it passes through seconds.
    VadSegmentationConfig config;
    config.speechPadding = 5.0 / 16000.0;
    std::vector<float> samples(9 * 4096);
    // Each sample holds its own index, so a slice's first and last values show which samples it
    // covers. The first slice is 8187...16388: its end, 16389, is exclusive.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
    const auto slices = manager.segmentSpeechAudio(samples, config);
    ASSERT_EQ(slices.size(), 2u);
    EXPECT_EQ(slices[0].front(), 8187.0f);
    EXPECT_EQ(slices[0].back(), 16384.0f + 5 - 1);
    EXPECT_EQ(slices[0].size(), 16384u + 5 - 8187);
    EXPECT_EQ(slices[1].front(), 8.0f * 4096 - 5);
    EXPECT_EQ(slices[1].back(), 9.0f * 4096 - 1);
    const auto segments = manager.segmentSpeech(samples, config);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].startTime, 8187.0 / 16000.0);
}

TEST(VadSegmentation, CountsAtTheEdgeOfTheirRangesKeepTheirMeaning) {
    // The longest padding the configuration accepts, about 2^62 samples: twice it taken off
    // a short maximum leaves no room (every chunk past a segment's first is cut), where the
    // subtraction once wrapped round to a maximum that never split.
    VadSegmentationConfig widest;
    widest.speechPadding = std::nextafter(4611686018427387904.0 / 16000.0, 0.0);
    widest.maxSpeechDuration = 0.1;
    ASSERT_FALSE(widest.validate().has_value());
    // Speech is cut at 4096, reopens at 8192 and is cut again at 12288. The huge padding meets
    // halfway across the gap, at 6144, and the last end is held at the audio's 16384.
    EXPECT_EQ(segment({S, S, S, S}, 4 * 4096, widest), (Ranges{{0, 6144}, {6144, 16384}}));

    // Audio as long as a count can be: the padding after the last segment stops at its end
    // instead of wrapping round to a negative end that dropped the segment.
    testsupport::ScratchFolder scratch;
    VadManager manager(VadConfig::defaultConfig(), vadtest::plannedModel(scratch.path(), {S}));
    // Ready-made results allow a length that no sample vector could have. Speech in the final
    // result runs to the end of the audio, so its padding starts from the largest 64-bit count.
    std::vector<VadResult> results(2);
    results[0].probability = Q;
    results[1].probability = S;
    const auto longest = std::numeric_limits<std::int64_t>::max();
    const auto segments = manager.segmentSpeech(results, longest);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].startTime, (4096.0 - 1600.0) / 16000.0);
    EXPECT_EQ(segments[0].endTime, static_cast<double>(longest) / 16000.0);
}
