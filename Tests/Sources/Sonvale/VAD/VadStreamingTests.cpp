#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "PlannedVadModel.hpp"
#include "SpeechProbabilities.hpp"
#include "Tests/Support/ScratchFolder.hpp"
#include "Sonvale/VAD/VadManager.hpp"

using namespace sonvale;

namespace {

using Kind = VadStreamEvent::Kind;

struct Step {
    float probability;
    std::size_t length;
};

struct Seen {
    std::size_t chunk;
    Kind kind;
    std::int64_t sampleIndex;
    friend bool operator==(const Seen&, const Seen&) = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << "{chunk " << seen.chunk << (seen.kind == Kind::speechStart ? " start " : " end ") << seen.sampleIndex << "}";
}

/// Streams the steps (probability and chunk length) through a planned network.
std::vector<Seen> stream(const std::vector<Step>& steps, const VadSegmentationConfig& config = {},
                         VadStreamState* finalState = nullptr) {
    testsupport::ScratchFolder scratch;
    std::vector<float> plan;
    for (const auto& step : steps) plan.push_back(step.probability);
    VadManager manager(VadConfig::defaultConfig(), vadtest::plannedModel(scratch.path(), plan));
    auto state = manager.makeStreamState();
    std::vector<Seen> seen;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto result = manager.processStreamingChunk(std::vector<float>(steps[i].length, 0.0f), state, config);
        if (!std::isnan(steps[i].probability)) {
            EXPECT_EQ(result.probability, steps[i].probability);
        }
        if (result.event) seen.push_back({i, result.event->kind, result.event->sampleIndex});
        state = result.state;
    }
    if (finalState) *finalState = state;
    return seen;
}

std::vector<Step> uniform(std::initializer_list<float> probabilities) {
    std::vector<Step> steps;
    for (float p : probabilities) steps.push_back({p, 4096});
    return steps;
}

using vadtest::Q;
using vadtest::S;
constexpr float M = 0.8f;  // between the thresholds

}  // namespace

TEST(VadStreaming, TransitionTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<Seen> expected;
        bool triggeredAfter;
        std::optional<std::int64_t> tempEndAfter;
    };
    const Case cases[] = {
        {"speech starts: padding before the first speech chunk, never before 0", uniform({S}),
         {{0, Kind::speechStart, 0}}, true, std::nullopt},
        {"speech continues: no second start", uniform({Q, S, S, S}), {{1, Kind::speechStart, 4096 - 1600}}, true, std::nullopt},
        {"silence after the minimum ends speech", uniform({S, S, S, S, S, Q, Q, Q, Q}),
         {{0, Kind::speechStart, 0}, {8, Kind::speechEnd, 22080}}, false, std::nullopt},
        {"silence shorter than the minimum keeps it pending", uniform({S, Q, Q}),
         {{0, Kind::speechStart, 0}}, true, 8192},
        {"silence while not triggered changes nothing", uniform({Q, Q, Q}), {}, false, std::nullopt},
        {"between the thresholds keeps the pending silence", uniform({S, Q, M, M, Q}),
         {{0, Kind::speechStart, 0}, {4, Kind::speechEnd, 4096 + 1600}}, false, std::nullopt},
        {"the on threshold clears the pending silence", uniform({S, Q, Q, 0.85f, Q, Q, Q}),
         {{0, Kind::speechStart, 0}}, true, 20480},
        {"not a number changes nothing", uniform({nan, S, nan, nan, nan, nan}), {{1, Kind::speechStart, 4096 - 1600}}, true,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VadStreamState state;
        EXPECT_EQ(stream(c.steps, {}, &state), c.expected);
        EXPECT_EQ(state.triggered, c.triggeredAfter);
        EXPECT_EQ(state.tempEndSample, c.tempEndAfter);
    }
}

TEST(VadStreaming, VaryingChunkSizesPlaceEventsAtTheirOwnChunks) {
    // Speech in a chunk of 1000 after 3000 samples; silence starts with a chunk of 2000 at
    // 9000; the end is reported once 12000 samples have passed after that chunk, by a
    // chunk of 500: the end lies 1600 after 9000 whatever the reporting chunk's length.
    const std::vector<Step> steps = {{Q, 3000}, {S, 1000}, {S, 5000}, {Q, 2000}, {Q, 8000}, {M, 3500}, {Q, 500}};
    VadStreamState state;
    EXPECT_EQ(stream(steps, {}, &state),
              (std::vector<Seen>{{1, Kind::speechStart, 3000 - 1600}, {6, Kind::speechEnd, 9000 + 1600}}));
    EXPECT_EQ(state.processedSamples, 23000);
    EXPECT_FALSE(state.triggered);

    // The first silent chunk itself long enough: the end lies at its own start.
    VadSegmentationConfig shortSilence;
    shortSilence.minSilenceDuration = 0;
    EXPECT_EQ(stream({{S, 4096}, {Q, 700}}, shortSilence),
              (std::vector<Seen>{{0, Kind::speechStart, 0}, {1, Kind::speechEnd, 4096 + 1600}}));
}

TEST(VadStreaming, TimesRoundToTheRequestedDecimals) {
    testsupport::ScratchFolder scratch;
    std::vector<float> plan(10, Q);
    plan.push_back(S);
    VadManager manager(VadConfig::defaultConfig(), vadtest::plannedModel(scratch.path(), plan));
    struct Case {
        bool returnSeconds;
        int resolution;
        std::optional<double> time;
    };
    // Past the decimals a double holds nothing is rounded; a power of ten beyond every time
    // rounds to 0 (neither once gave a time that was not a number).
    for (const auto& c : {Case{true, 2, 2.46}, Case{true, 1, 2.5}, Case{true, 4, 2.46}, Case{false, 2, std::nullopt},
                          Case{true, 400, 2.46}, Case{true, -1, 0.0}, Case{true, -400, 0.0}}) {
        SCOPED_TRACE(c.resolution);
        auto state = manager.makeStreamState();
        std::optional<VadStreamEvent> event;
        for (int i = 0; i <= 10; ++i) {
            auto result = manager.processStreamingChunk(std::vector<float>(4096, 0.0f), state, {}, c.returnSeconds,
                                                        c.resolution);
            state = result.state;
            event = result.event;
        }
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->sampleIndex, 39360);
        EXPECT_EQ(event->time, c.time);
    }
}

TEST(VadStreaming, ExplicitNegativeThresholdSetsBothThresholds) {
    VadSegmentationConfig config;
    config.negativeThreshold = 0.3f;  // on = 0.3 + 0.15 whatever the manager's threshold
    config.minSilenceDuration = 0;
    EXPECT_EQ(stream(uniform({0.44f, 0.3f + 0.15f, 0.31f, 0.29f}), config),
              (std::vector<Seen>{{1, Kind::speechStart, 4096 - 1600}, {3, Kind::speechEnd, 3 * 4096 + 1600}}));
    config.negativeThreshold = 0.95f;  // on = 1.0
    EXPECT_EQ(stream(uniform({0.99f, 1.0f}), config), (std::vector<Seen>{{1, Kind::speechStart, 4096 - 1600}}));
}

TEST(VadStreaming, ShortChunksAdvanceByTheirTrueLengthAndStatesAreIndependent) {
    testsupport::ScratchFolder scratch;
    VadManager manager(VadConfig::defaultConfig(), vadtest::plannedModel(scratch.path(), {Q, S}));
    const auto first = manager.processStreamingChunk(std::vector<float>(2000, 0.0f), manager.makeStreamState());
    EXPECT_EQ(first.state.processedSamples, 2000);
    EXPECT_EQ(first.state.modelState.hiddenState[0], 1.0f);
    // Passing the same state again repeats the same step; another stream is untouched.
    const auto again = manager.processStreamingChunk(std::vector<float>(2000, 0.0f), manager.makeStreamState());
    EXPECT_EQ(again.state, first.state);
    const auto second = manager.processStreamingChunk(std::vector<float>(4096, 0.0f), first.state);
    ASSERT_TRUE(second.event.has_value());
    EXPECT_EQ(second.event->sampleIndex, 2000 + 4096 - 1600 - 4096);
    EXPECT_EQ(second.state.processedSamples, 6096);
}

TEST(VadStreaming, ASpeechStartNeverPrecedesThePreviousEnd) {
    // A padding wider than the silence between two stretches of speech: the end lies 4800
    // after the silent chunk's start (8896) and the next start 4800 before its chunk
    // (3392); the start is held at the end already reported, so segments never overlap.
    VadSegmentationConfig wide;
    wide.speechPadding = 0.3;
    wide.minSilenceDuration = 0;
    VadStreamState state;
    EXPECT_EQ(stream(uniform({S, Q, S, Q, Q, Q, S}), wide, &state),
              (std::vector<Seen>{{0, Kind::speechStart, 0},
                                 {1, Kind::speechEnd, 8896},
                                 {2, Kind::speechStart, 8896},
                                 {3, Kind::speechEnd, 3 * 4096 + 4800},
                                 {6, Kind::speechStart, 7 * 4096 - 4800 - 4096}}));
    EXPECT_TRUE(state.triggered);
}
