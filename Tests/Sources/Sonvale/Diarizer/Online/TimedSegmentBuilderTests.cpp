/*
 * Checks how per-frame speaker activity turns into timed, scored segments. Each test fills a
 * Planted window of 589 frames by 3 speakers through speak, may change embeddings or ids, and then
 * runs the builder. Activity sums must be taken after the last change to the frames, because the
 * builder receives them separately. One frame step is 0.016875 s, so expected times are frame
 * indexes times that step, plus the offset.
 */
#include <gtest/gtest.h>

#include "Sonvale/Diarizer/Online/TimedSegmentBuilder.hpp"

namespace {

using sonvale::TimedSegmentBuilder;

struct Planted {
    std::vector<std::vector<float>> frames = std::vector<std::vector<float>>(589, std::vector<float>(3, 0.0f));
    std::vector<std::vector<float>> embeddings = {std::vector<float>(256, 0.0f), std::vector<float>(256, 0.0f),
                                                  std::vector<float>(256, 0.0f)};
    std::vector<std::string> ids = {"1", "2", "3"};

    void speak(std::size_t speaker, std::size_t from, std::size_t to, float value = 1.0f) {
        // The range is half-open and overwrites earlier values; indexes are unchecked, so speaker
        // must stay below 3 and to at most 589.
        for (std::size_t f = from; f < to; ++f) frames[f][speaker] = value;
    }
    std::vector<float> activity() const {
        std::vector<float> sums(3, 0.0f);
        for (const auto& frame : frames) {
            for (std::size_t s = 0; s < 3; ++s) sums[s] += frame[s];
        }
        return sums;
    }
    std::vector<sonvale::TimedSpeakerSegment> build(double offset) const {
        const auto sums = activity();
        return TimedSegmentBuilder{frames, offset, embeddings, ids, sums, 10.0f, 1.0f}.build();
    }
};

TEST(TimedSegmentBuilder, RunTimesAndQuality) {
    Planted planted;
    planted.embeddings[0][0] = 4.0f;  // norm 4: quality factor 0.4
    planted.speak(0, 100, 300);
    auto segments = planted.build(20);
    ASSERT_EQ(segments.size(), 1u);
    // Frame 100 gives 20 + 100 × 0.016875 = 21.6875, and the exclusive end 300 gives 20 + 5.0625.
    EXPECT_FLOAT_EQ(segments[0].startTimeSeconds, 21.6875f);
    EXPECT_FLOAT_EQ(segments[0].endTimeSeconds, 25.0625f);
    EXPECT_FLOAT_EQ(segments[0].qualityScore, 0.4f);
    EXPECT_EQ(segments[0].speakerId, "1");

    // Two runs of 100 frames: each scores 200 ÷ 100 × min(‖e‖ ÷ 10, 1), up to 2.
    Planted two;
    // Norm 30 is capped at factor 1; without the cap each run would score 6.
    two.embeddings[1][3] = 30.0f;
    two.speak(1, 0, 100);
    two.speak(1, 489, 589);  // reaches the last frame
    segments = two.build(0);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_FLOAT_EQ(segments[0].qualityScore, 2.0f);
    EXPECT_FLOAT_EQ(segments[1].qualityScore, 2.0f);
    EXPECT_FLOAT_EQ(segments[1].endTimeSeconds, 9.939375f);
}

TEST(TimedSegmentBuilder, ShortRunsUnidentifiedSpeakersAndTheActivityBar) {
    struct Case {
        const char* name;
        std::size_t runFrames;
        std::string id;
        std::size_t segments;
    };
    const Case cases[] = {
        {"59 frames are 0.995625 s: dropped", 59, "1", 0},
        {"60 frames are 1.0125 s: kept", 60, "1", 1},
        {"no id: nothing", 200, "", 0},
        {"activity exactly the bar is kept out of assignment, not here", 10, "1", 0},
    };
    for (const auto& c : cases) {
        Planted planted;
        planted.ids[0] = c.id;
        // Embedding 0 stays all zero here, so a kept run shows that a quality of zero does not
        // drop a segment.
        planted.speak(0, 200, 200 + c.runFrames);
        EXPECT_EQ(planted.build(0).size(), c.segments) << c.name;
    }
}

TEST(TimedSegmentBuilder, OverlapLowersTheActivityThreshold) {
    Planted planted;
    planted.speak(0, 0, 100, 0.2f);   // 0.2 alone: not active
    planted.speak(0, 200, 300, 0.2f);  // 0.2 beside 0.5: active
    planted.speak(1, 200, 300, 0.5f);
    planted.speak(0, 300, 400, 0.2f);  // beside exactly 0.3: not active
    planted.speak(1, 300, 400, 0.3f);  // exactly 0.3 beside 0.2: not active either
    const auto sums = planted.activity();
    const auto segments = TimedSegmentBuilder{planted.frames, 0, planted.embeddings, planted.ids, sums, 10.0f, 1.0f}.build();
    // Each planted stretch of 100 frames lasts 1.6875 s, over the one-second minimum, so the
    // missing ones fall to the threshold and not to their length.
    ASSERT_EQ(segments.size(), 2u);
    // Sorted by start time; equal starts keep speaker order.
    EXPECT_EQ(segments[0].speakerId, "1");
    EXPECT_NEAR(segments[0].startTimeSeconds, 200 * 0.016875, 1e-4);
    // Had frames 300 to 399 counted as active, the end would be 6.75 s.
    EXPECT_NEAR(segments[0].endTimeSeconds, 300 * 0.016875, 1e-4);
    EXPECT_EQ(segments[1].speakerId, "2");
    EXPECT_NEAR(segments[1].startTimeSeconds, 200 * 0.016875, 1e-4);
    EXPECT_NEAR(segments[1].endTimeSeconds, 300 * 0.016875, 1e-4);
}

}  // namespace
