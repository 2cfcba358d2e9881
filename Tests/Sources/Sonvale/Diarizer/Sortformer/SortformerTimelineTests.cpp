/*
 * Checks how a timeline turns per-frame speaker probabilities into segments, first over one
 * confirmed pass, then across chunks, at finalize, under a storage limit and after reset. The
 * helpers build prediction tables in which speaker 0 alone is active, wrap them as chunks and
 * reduce the resulting segments to tuples that can be compared. Chunks must be added in stream
 * order, because frame positions accumulate from one call to the next and each chunk's tentative
 * frames replace those of the chunk before. Ends are exclusive, so a segment from 3 to 14 covers
 * frames 3 to 13. The last tests exercise the segment type by itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "Sonvale/Diarizer/Core/SortformerError.hpp"
#include "Sonvale/Diarizer/Sortformer/SortformerTimeline.hpp"
#include "Tests/Sources/Sonvale/Diarizer/Sortformer/SortformerTestSupport.hpp"

namespace {

using sonvale::SortformerChunkResult;
using sonvale::SortformerPostProcessingConfig;
using sonvale::SortformerSegment;
using sonvale::SortformerTimeline;
using sortformertest::n;

using Span = std::tuple<std::int64_t, std::int64_t, bool>;  // start, end, isFinalized

// Leaves out the id, which differs even between segments built from equal values, so whole
// segments could not be compared with expected ones.
std::vector<Span> spans(const std::vector<SortformerSegment>& segments) {
    std::vector<Span> result;
    for (const auto& s : segments) result.emplace_back(s.startFrame, s.endFrame, s.isFinalized);
    return result;
}

// Frame-major predictions in which only speaker 0 has the given probabilities.
std::vector<float> speaker0(const std::vector<float>& probabilities) {
    // Rows are frame-major with n speakers each, so index f * n is speaker 0 of frame f and the
    // other speakers stay at 0.
    std::vector<float> values(probabilities.size() * n, 0.0f);
    for (std::size_t f = 0; f < probabilities.size(); ++f) values[f * n] = probabilities[f];
    return values;
}

std::vector<float> repeated(float value, std::size_t count) { return std::vector<float>(count, value); }

std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The start frame is 0 for each chunk, even the later ones of a stream. Expected positions in the
// multi-chunk tests therefore rest on the timeline's own running frame count.
SortformerChunkResult chunkOf(const std::vector<float>& confirmed, const std::vector<float>& tentative = {}) {
    return SortformerChunkResult(0, speaker0(confirmed), static_cast<std::int64_t>(confirmed.size()),
                                 speaker0(tentative), static_cast<std::int64_t>(tentative.size()));
}

// Both thresholds are 0.5, so the four frame counts are what varies between cases. Their order is
// onset pad, offset pad, minimum on, minimum off.
SortformerPostProcessingConfig withFrames(std::int64_t padOn, std::int64_t padOff, std::int64_t minOn,
                                          std::int64_t minOff) {
    return SortformerPostProcessingConfig(0.5f, 0.5f, padOn, padOff, minOn, minOff);
}

TEST(SortformerTimeline, HysteresisPadsAndMinimumLengthsOverOneConfirmedPass) {
    struct Case {
        const char* name;
        SortformerPostProcessingConfig config;
        std::vector<float> probabilities;
        std::vector<Span> confirmed;
    };
    // Eight silent frames after the speech keep each segment well clear of the chunk's end, where
    // a closed segment could still be continued and would stay tentative.
    const auto zeros = repeated(0, 8);
    // The two gap cases differ by one frame. Speech stops at frame 10 in both: resuming at 12
    // leaves a gap of 2, equal to minFramesOff, and gives one segment 0 to 14, while resuming at
    // 13 leaves a gap of 3 and gives two.
    const Case cases[] = {
        {"ends at the frame that turned off", {}, joined({{0.6f, 0.6f, 0.4f}, zeros}), {{0, 2, true}}},
        {"0.5 neither starts nor ends", {}, joined({{0.5f, 0.6f, 0.5f, 0.5f, 0.4f}, zeros}), {{1, 4, true}}},
        {"onset pad never below frame 0", withFrames(3, 0, 0, 0), joined({{0, 0.9f, 0.9f, 0.1f}, zeros}),
         {{0, 3, true}}},
        {"offset pad", withFrames(0, 2, 0, 0), joined({{0, 0.9f, 0.9f, 0.1f}, zeros}), {{1, 5, true}}},
        {"a segment of exactly minFramesOn is dropped", withFrames(0, 0, 2, 0),
         joined({{0.9f, 0.9f, 0.1f, 0.9f, 0.9f, 0.9f, 0.1f}, zeros}), {{3, 6, true}}},
        {"a gap of minFramesOff continues the segment", withFrames(0, 0, 0, 2),
         joined({repeated(0.9f, 10), {0.1f, 0.1f, 0.9f, 0.9f, 0.1f}, zeros}), {{0, 14, true}}},
        {"a longer gap starts a new one", withFrames(0, 0, 0, 2),
         joined({repeated(0.9f, 10), {0.1f, 0.1f, 0.1f, 0.9f, 0.1f}, zeros}), {{0, 10, true}, {13, 14, true}}},
        // With no earlier segment there is nothing to continue: the onset keeps its own start.
        {"an early onset continues no phantom segment", withFrames(0, 0, 0, 2), joined({{0, 0, 0.9f, 0.1f}, zeros}),
         {{2, 3, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SortformerTimeline timeline(c.config);
        timeline.addChunk(chunkOf(c.probabilities));
        EXPECT_EQ(spans(timeline.segments()[0]), c.confirmed);
        EXPECT_TRUE(timeline.tentativeSegments()[0].empty());
        // The other speakers have probability 0 throughout, so a segment here would mean that
        // speakers' columns or states were mixed up.
        for (std::int64_t s = 1; s < n; ++s) EXPECT_TRUE(timeline.segments()[s].empty());
        EXPECT_EQ(timeline.numFrames(), static_cast<std::int64_t>(c.probabilities.size()));
    }
}

TEST(SortformerTimeline, AnOpenSegmentIsShownTentativelyUntilTheSpeakerTurnsOff) {
    SortformerTimeline timeline;
    // Speech starts at frame 3 and lasts through the 6 confirmed and 7 tentative frames, so the
    // open segment is shown ending at 6 + 7 = 13.
    timeline.addChunk(chunkOf({0, 0, 0, 0.9f, 0.9f, 0.9f}, repeated(0.9f, 7)));
    EXPECT_TRUE(timeline.segments()[0].empty());
    EXPECT_EQ(spans(timeline.tentativeSegments()[0]), (std::vector<Span>{{3, 13, false}}));

    // These confirmed frames are 6 to 11 and the tentative ones start at 12. The speaker turns off
    // at 12 + 2 = 14, but on tentative evidence, so nothing is confirmed yet.
    timeline.addChunk(chunkOf(repeated(0.9f, 6), joined({{0.9f, 0.9f, 0.1f}, repeated(0, 4)})));
    EXPECT_TRUE(timeline.segments()[0].empty());
    EXPECT_EQ(spans(timeline.tentativeSegments()[0]), (std::vector<Span>{{3, 14, false}}));

    timeline.addChunk(chunkOf({0.9f, 0.9f, 0.1f, 0, 0, 0}, repeated(0, 7)));
    EXPECT_EQ(spans(timeline.segments()[0]), (std::vector<Span>{{3, 14, true}}));
    EXPECT_TRUE(timeline.tentativeSegments()[0].empty());
    // Three chunks of 6 confirmed frames make 18. The tentative count stays at 7 because each
    // look-ahead replaces the last instead of adding to it.
    EXPECT_EQ(timeline.numFrames(), 18);
    EXPECT_EQ(timeline.numTentative(), 7);
}

TEST(SortformerTimeline, FinalizePromotesTheTentativeViewAndDropsOnlyAShortLastSegment) {
    struct Case {
        const char* name;
        std::int64_t minFramesOn;
        std::vector<float> probabilities;
        std::vector<Span> segments;
    };
    const Case cases[] = {
        // The trailing tentative segment is exactly minFramesOn long: kept (only shorter goes).
        {"trailing segment of exactly 2 frames", 2, {0, 0, 0.9f, 0.9f}, {{2, 4, false}}},
        {"trailing segment of 1 frame", 2, {0.9f, 0.9f, 0.9f, 0.1f, 0, 0.9f}, {{0, 3, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole table is handed over at construction, and with true as the last argument the
        // trailing run is already in segments(). A promoted segment keeps isFinalized false,
        // unlike one that closed during the pass.
        SortformerTimeline timeline(speaker0(c.probabilities), withFrames(0, 0, c.minFramesOn, 0), true);
        EXPECT_EQ(spans(timeline.segments()[0]), c.segments);
        EXPECT_TRUE(timeline.tentativeSegments()[0].empty());
        EXPECT_EQ(timeline.numFrames(), static_cast<std::int64_t>(c.probabilities.size()));
    }

    SortformerTimeline streaming;
    // The look-ahead covers frames 6 to 12 and its last four are speech, hence the segment 9 to 13
    // once finalize() has turned the 7 tentative frames into stored ones.
    streaming.addChunk(chunkOf(repeated(0, 6), joined({repeated(0, 3), repeated(0.9f, 4)})));
    EXPECT_EQ(streaming.numTentative(), 7);
    EXPECT_FLOAT_EQ(streaming.tentativeProbability(0, 6), 0.9f);
    streaming.finalize();
    EXPECT_EQ(streaming.numFrames(), 13);
    EXPECT_EQ(streaming.numTentative(), 0);
    EXPECT_TRUE(streaming.tentativePredictions().empty());
    EXPECT_EQ(spans(streaming.segments()[0]), (std::vector<Span>{{9, 13, false}}));
    EXPECT_FLOAT_EQ(streaming.probability(0, 12), 0.9f);
    // A frame lasts 0.08 seconds, so 13 frames are 1.04 seconds.
    EXPECT_FLOAT_EQ(streaming.duration(), 13 * 0.08f);
}

TEST(SortformerTimeline, ContinuingASegmentClosedNearAChunkEndRemovesOnlyThatSegment) {
    // Offset pad 1 and minFramesOff 1 put the horizon 2 frames before each chunk's end:
    // the segment closing at frame 5 (end 6) is not final yet when the first chunk ends.
    SortformerTimeline timeline(withFrames(0, 1, 0, 1));
    // The horizon is frame 6 - 2 = 4. The first segment ends at 1 + 1 = 2, before it, and is
    // final; the second ends at 5 + 1 = 6, past it, and stays tentative.
    timeline.addChunk(chunkOf({0.9f, 0.1f, 0, 0, 0.9f, 0.1f}));
    EXPECT_EQ(spans(timeline.segments()[0]), (std::vector<Span>{{0, 2, true}}));
    EXPECT_EQ(spans(timeline.tentativeSegments()[0]), (std::vector<Span>{{4, 6, false}}));

    // The next chunk's onset at frame 6 continues it: the earlier confirmed segment stays.
    timeline.addChunk(chunkOf({0.9f, 0.9f, 0.1f, 0, 0, 0}));
    // Speech in frames 6 and 7 turns off at 8, and the offset pad moves the end to 9. That lies
    // before the new horizon, 12 - 2 = 10, so the joined segment is final.
    EXPECT_EQ(spans(timeline.segments()[0]), (std::vector<Span>{{0, 2, true}, {4, 9, true}}));
    EXPECT_TRUE(timeline.tentativeSegments()[0].empty());
}

TEST(SortformerTimeline, ASegmentClosedNearAChunkEndIsKeptWhenNothingContinuesIt) {
    SortformerTimeline timeline(withFrames(0, 1, 0, 1));
    timeline.addChunk(chunkOf({0.9f, 0.1f, 0, 0, 0.9f, 0.1f}));
    // A new chunk clears the tentative view, but the closed segment must not vanish with it.
    timeline.addChunk(chunkOf(repeated(0, 6)));
    // With six silent frames added the horizon moves to 10, past the end at 6, so the segment is
    // confirmed with its bounds unchanged.
    EXPECT_EQ(spans(timeline.segments()[0]), (std::vector<Span>{{0, 2, true}, {4, 6, true}}));
    EXPECT_TRUE(timeline.tentativeSegments()[0].empty());
}

TEST(SortformerTimeline, StorageLimitKeepsTheNewestFramesAndLookupsStayInsideThem) {
    SortformerPostProcessingConfig config;
    config.maxStoredFrames = 100;
    SortformerTimeline timeline(config);
    std::vector<float> probabilities;
    // Each probability is its stream frame over 1000, so a looked-up value tells which frame it
    // came from.
    for (int f = 0; f < 150; ++f) probabilities.push_back(static_cast<float>(f) / 1000.0f);
    for (int k = 0; k < 25; ++k) {
        timeline.addChunk(chunkOf(std::vector<float>(probabilities.begin() + 6 * k, probabilities.begin() + 6 * k + 6)));
    }
    // The frame count covers the whole stream, 25 chunks of 6, while the stored table holds 100
    // rows of 4 speakers. Comparing a lookup index with numFrames() is therefore not a bounds
    // check once old frames are dropped.
    EXPECT_EQ(timeline.numFrames(), 150);
    EXPECT_EQ(timeline.framePredictions().size(), 400u);
    struct Lookup {
        std::int64_t speaker;
        std::int64_t frame;
        float expected;
    };
    // Frame 0 is the oldest stored frame (stream frame 50); beyond the stored frames is 0.
    const Lookup lookups[] = {{0, 0, 0.05f}, {0, 99, 0.149f}, {0, 100, 0}, {0, 149, 0}, {4, 0, 0}, {-1, 0, 0}, {0, -1, 0}};
    for (const auto& l : lookups) {
        SCOPED_TRACE(std::to_string(l.speaker) + "/" + std::to_string(l.frame));
        EXPECT_FLOAT_EQ(timeline.probability(l.speaker, l.frame), l.expected);
    }
}

TEST(SortformerTimeline, ResetEmptiesEverythingAndKeepsTheConfiguration) {
    SortformerTimeline timeline(withFrames(1, 2, 0, 0));
    // Frame 1 gives a closed run and the tentative frame an open one, so that reset() has both
    // kinds of state to clear.
    timeline.addChunk(chunkOf({0, 0.9f, 0.1f, 0, 0, 0, 0, 0}, {0.9f}));
    timeline.reset();
    EXPECT_EQ(timeline.numFrames(), 0);
    EXPECT_EQ(timeline.numTentative(), 0);
    EXPECT_TRUE(timeline.framePredictions().empty());
    for (std::int64_t s = 0; s < n; ++s) {
        EXPECT_TRUE(timeline.segments()[s].empty());
        EXPECT_TRUE(timeline.tentativeSegments()[s].empty());
    }
    EXPECT_EQ(timeline.config(), withFrames(1, 2, 0, 0));
}

using Bounds = std::pair<std::int64_t, std::int64_t>;
// Start and end suffice for the widening checks, which leave the finalized flag aside.
Bounds bounds(const SortformerSegment& segment) { return {segment.startFrame, segment.endFrame}; }

TEST(SortformerSegment, DerivedValuesOverlapAndWidening) {
    SortformerSegment segment(3, 10, 15, true);
    EXPECT_EQ(segment.speakerLabel(), "Speaker 3");
    EXPECT_EQ(segment.length(), 5);
    EXPECT_FLOAT_EQ(segment.startTime(), 0.8f);
    EXPECT_FLOAT_EQ(segment.endTime(), 1.2f);
    EXPECT_FLOAT_EQ(segment.duration(), 0.4f);
    EXPECT_EQ(segment.id.uuidString().size(), 36u);
    EXPECT_NE(segment.id, SortformerSegment(3, 10, 15, true).id);

    // Overlap looks at frames and not at speakers: the segment belongs to speaker 3 and these to
    // speaker 0. Touching at 15 or at 10 counts, a start at 16 does not.
    EXPECT_TRUE(segment.overlaps(SortformerSegment(0, 15, 20, true)));  // sharing the boundary frame
    EXPECT_TRUE(segment.overlaps(SortformerSegment(0, 5, 10, true)));
    EXPECT_FALSE(segment.overlaps(SortformerSegment(0, 16, 20, true)));

    // Absorbing takes the union, from min(10, 12) to max(15, 18). The extend calls likewise only
    // widen: 17 and 11 lie inside 10 to 18 and change nothing, while 20 and 4 move the bounds.
    segment.absorb(SortformerSegment(3, 12, 18, true));
    EXPECT_EQ(bounds(segment), (Bounds{10, 18}));
    segment.extendEnd(17);
    segment.extendStart(11);
    EXPECT_EQ(bounds(segment), (Bounds{10, 18}));
    segment.extendEnd(20);
    segment.extendStart(4);
    EXPECT_EQ(bounds(segment), (Bounds{4, 20}));
}

TEST(SortformerSegment, TimesRoundToTheNearestFrameAndNonNumbersAreRefused) {
    const auto segment = SortformerSegment::fromTimes(1, 0.2f, 0.48f, false);
    EXPECT_EQ(segment.startFrame, 3);  // 2.5 rounds away from zero
    EXPECT_EQ(segment.endFrame, 6);
    // 1e30 is a finite number, but its frame index of about 1.25e31 does not fit in 64 bits, so it
    // must be refused before the conversion to an integer. Start and end are tried separately.
    for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity(), 1e30f}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(SortformerSegment::fromTimes(0, bad, 1.0f, true), sonvale::SortformerError);
        EXPECT_THROW(SortformerSegment::fromTimes(0, 0.0f, bad, true), sonvale::SortformerError);
    }
}

}  // namespace
