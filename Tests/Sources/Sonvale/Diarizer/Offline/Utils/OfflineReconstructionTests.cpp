#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Sonvale/Diarizer/Offline/Utils/OfflineReconstruction.hpp"

namespace {

using sonvale::OfflineDiarizerConfig;
using sonvale::OfflineReconstruction;
using sonvale::SegmentationOutput;
using sonvale::TimedSpeakerSegment;
using Matrix = std::vector<std::vector<std::int64_t>>;

// One window of `frames` frames of 0.1 s at offset 0, every local speaker silent.
SegmentationOutput silentWindow(std::int64_t frames, std::size_t windows = 1, double step = 0) {
    SegmentationOutput output;
    output.numChunks = std::int64_t(windows);
    output.numFrames = frames;
    output.numSpeakers = 3;
    output.frameDuration = 0.1;
    for (std::size_t j = 0; j < windows; ++j) {
        output.speakerWeights.push_back(std::vector<std::vector<float>>(std::size_t(frames), {0, 0, 0}));
        output.chunkOffsets.push_back(step * double(j));
    }
    return output;
}

OfflineReconstruction reconstruction(bool exclusive = true) {
    OfflineReconstruction r;
    r.config = OfflineDiarizerConfig::defaultConfig();
    r.config.postProcessing.exclusiveSegments = exclusive;
    return r;
}

struct Span {
    std::string speaker;
    float start, end;
};

std::vector<Span> spans(const std::vector<TimedSpeakerSegment>& segments) {
    std::vector<Span> result;
    for (const auto& s : segments) result.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds});
    return result;
}

void expectSpans(const std::vector<TimedSpeakerSegment>& segments, const std::vector<Span>& expected) {
    const auto actual = spans(segments);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].speaker, expected[i].speaker);
        EXPECT_NEAR(actual[i].start, expected[i].start, 1e-5);
        EXPECT_NEAR(actual[i].end, expected[i].end, 1e-5);
    }
}

TEST(OfflineReconstruction, OneActiveLocalSpeakerBecomesOneSegment) {
    auto segmentation = silentWindow(100);
    for (int f = 20; f < 50; ++f) segmentation.speakerWeights[0][std::size_t(f)][0] = 0.9f;
    auto segments = reconstruction().buildSegments(segmentation, {{0, -2, -2}}, {{1.0, 2.0}});
    expectSpans(segments, {{"S1", 2.0f, 5.0f}});
    EXPECT_NEAR(segments[0].qualityScore, 0.9f, 1e-6);
    EXPECT_EQ(segments[0].embedding, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_TRUE(reconstruction().buildSegments(silentWindow(0), {}, {}).empty());
}

TEST(OfflineReconstruction, ASpeakerNobodyHeardIsNeverGivenSpeech) {
    // Two local speakers of one window both map to cluster 1: the frame's count is 2, but only
    // cluster 1 has activity. Cluster 0 (S1) must not be selected for that count.
    auto segmentation = silentWindow(40);
    for (int f = 0; f < 30; ++f) {
        segmentation.speakerWeights[0][std::size_t(f)][0] = 0.8f;
        segmentation.speakerWeights[0][std::size_t(f)][1] = 0.8f;
    }
    auto segments = reconstruction().buildSegments(segmentation, {{1, 1, -2}}, {{1.0}, {2.0}, {3.0}});
    expectSpans(segments, {{"S2", 0.0f, 3.0f}});
}

TEST(OfflineReconstruction, SegmentsEndAtTheEndOfTheAudio) {
    // A 10 s window over 2.5 s of audio: speech runs into the zero padding of the window.
    auto segmentation = silentWindow(100);
    for (int f = 10; f < 100; ++f) segmentation.speakerWeights[0][std::size_t(f)][2] = 1.0f;
    auto clipped = reconstruction().buildSegments(segmentation, {{-2, -2, 0}}, {{1.0}}, 2.5);
    expectSpans(clipped, {{"S1", 1.0f, 2.5f}});
    auto unclipped = reconstruction().buildSegments(segmentation, {{-2, -2, 0}}, {{1.0}});
    expectSpans(unclipped, {{"S1", 1.0f, 10.0f}});
}

TEST(OfflineReconstruction, PaddingPastTheEndOfTheAudioTakesNoPart) {
    // 2.5 s of audio in 1 s windows of ten frames every 0.5 s: the window at 2.0 s runs 0.5 s
    // into zero padding. Speaker 1 talks from 0.0 to 1.2 s, speaker 2 from 1.4 s to the last
    // sample. The padded frames must not dilute the last frame of speech.
    SegmentationOutput segmentation = silentWindow(10, 5, 0.5);
    for (std::size_t j = 0; j < 5; ++j) {
        for (std::size_t f = 0; f < 10; ++f) {
            const double start = segmentation.chunkOffsets[j] + 0.1 * double(f);
            if (start >= 2.5 - 1e-9) continue;  // the padding is silent
            if (start < 1.2 - 1e-9) segmentation.speakerWeights[j][f][0] = 1.0f;
            if (start >= 1.4 - 1e-9) segmentation.speakerWeights[j][f][1] = 1.0f;
        }
    }
    auto r = reconstruction();
    r.config.embedding.minSegmentDurationSeconds = 0.3;
    const Matrix labels(5, {0, 1, -2});
    expectSpans(r.buildSegments(segmentation, labels, {{1.0}, {2.0}}, 2.5), {{"S1", 0.0f, 1.2f}, {"S2", 1.4f, 2.5f}});
}

TEST(OfflineReconstruction, AFrameWithoutNumbersSpoilsNoOtherWindow) {
    // Two windows over the same 4 s; S1 talks throughout in both. The second window's
    // model output did not normalise for 1 s: its activities there are NaN.
    auto segmentation = silentWindow(40, 2, 0.0);
    for (auto& window : segmentation.speakerWeights) {
        for (auto& row : window) row[0] = 0.9f;
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int f = 10; f < 20; ++f) segmentation.speakerWeights[1][std::size_t(f)] = {nan, nan, nan};
    const Matrix labels(2, {0, -2, -2});
    expectSpans(reconstruction().buildSegments(segmentation, labels, {{1.0}}), {{"S1", 0.0f, 4.0f}});
}

TEST(OfflineReconstruction, AWindowWithoutAUsableStartIsPlacedByItsIndex) {
    // Two 10 s windows; S1 talks from 2 to 5 s into the second one. Its recorded start is
    // missing or no usable number: the window goes where the embedding extraction puts its
    // embeddings, at index × window duration (10 s).
    struct Case {
        const char* name;
        std::vector<double> offsets;
        std::optional<double> audioSeconds;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"NaN start", {0.0, nan}, std::nullopt},
        {"NaN start, audio length given", {0.0, nan}, 20.0},
        {"infinite start", {0.0, infinity}, std::nullopt},
        {"negative infinite start", {0.0, -infinity}, 20.0},
        {"no start recorded", {0.0}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto segmentation = silentWindow(100, 2, 10.0);
        segmentation.chunkOffsets = c.offsets;
        for (int f = 20; f < 50; ++f) segmentation.speakerWeights[1][std::size_t(f)][0] = 0.9f;
        expectSpans(reconstruction().buildSegments(segmentation, Matrix(2, {0, -2, -2}), {{1.0}}, c.audioSeconds),
                    {{"S1", 12.0f, 15.0f}});
    }

    // A start far beyond the audio: that window lies past the grid, the other keeps its speech.
    auto far = silentWindow(100, 2, 10.0);
    far.chunkOffsets[1] = 1e300;
    for (int f = 20; f < 50; ++f) far.speakerWeights[0][std::size_t(f)][0] = 0.9f;
    expectSpans(reconstruction().buildSegments(far, Matrix(2, {0, -2, -2}), {{1.0}}, 20.0), {{"S1", 2.0f, 5.0f}});
    EXPECT_TRUE(reconstruction().buildSegments(far, Matrix(2, {0, -2, -2}), {{1.0}}).empty());
}

TEST(OfflineReconstruction, OverlapsAreCutAndShortSegmentsDropped) {
    // S1 from 0 to 3 s and S2 from 2.5 to 6 s in two local speakers of one window.
    auto segmentation = silentWindow(80);
    for (int f = 0; f < 30; ++f) segmentation.speakerWeights[0][std::size_t(f)][0] = 1.0f;
    for (int f = 25; f < 60; ++f) segmentation.speakerWeights[0][std::size_t(f)][1] = 1.0f;
    expectSpans(reconstruction(true).buildSegments(segmentation, {{0, 1, -2}}, {{1.0}, {2.0}}),
                {{"S1", 0.0f, 3.0f}, {"S2", 3.0f, 6.0f}});
    expectSpans(reconstruction(false).buildSegments(segmentation, {{0, 1, -2}}, {{1.0}, {2.0}}),
                {{"S1", 0.0f, 3.0f}, {"S2", 2.5f, 6.0f}});
}

TEST(OfflineReconstruction, MergingJoinsOnlyStartOrderNeighbours) {
    std::vector<TimedSpeakerSegment> near{{"S1", {}, 0.0f, 2.0f, 1.0f}, {"S1", {}, 2.05f, 4.0f, 0.5f}};
    auto merged = OfflineReconstruction::mergeSegments(near, 0.1);
    expectSpans(merged, {{"S1", 0.0f, 4.0f}});
    EXPECT_NEAR(merged[0].qualityScore, (2.0f * 1.0f + 1.95f * 0.5f) / 3.95f, 1e-6);
    EXPECT_NE(merged[0].id, near[0].id);

    near.push_back({"S2", {}, 1.0f, 1.5f, 1.0f});
    expectSpans(OfflineReconstruction::mergeSegments(near, 0.1),
                {{"S1", 0.0f, 2.0f}, {"S2", 1.0f, 1.5f}, {"S1", 2.05f, 4.0f}});

    auto r = reconstruction();
    expectSpans(r.sanitize({{"S1", {}, 0.0f, 0.9f, 1.0f}, {"S1", {}, 3.0f, 5.0f, 1.0f}, {"S2", {}, 4.5f, 5.7f, 1.0f}}),
                {{"S1", 3.0f, 5.0f}});
}

TEST(OfflineReconstruction, TheSpeakerDatabaseAveragesPerSegment) {
    auto database = OfflineReconstruction::buildSpeakerDatabase(
        {{"S1", {1, 3}, 0, 1, 1}, {"S2", {5, 5}, 1, 2, 1}, {"S1", {3, 5}, 2, 9, 1}});
    EXPECT_EQ(database.at("S1"), (std::vector<float>{2, 4}));
    EXPECT_EQ(database.at("S2"), (std::vector<float>{5, 5}));
}

}  // namespace
