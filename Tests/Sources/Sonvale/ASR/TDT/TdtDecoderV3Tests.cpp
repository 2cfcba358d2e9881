// The decoding rules of the token-and-duration search, one table per rule, run against the
// synthetic prediction and joint networks through real bundles. The joint's plan is keyed
// by frame index; unplanned questions answer blank with a one-frame duration.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "DecoderHarness.hpp"
#include "Platform/ML/PredictionContext.hpp"
#include "Sonvale/ASR/Core/ASRError.hpp"
#include "Sonvale/Shared/Cancellation.hpp"
#include "Tests/Support/ModelBundles.hpp"

namespace {

using namespace tdttest;
using sonvale::ASRConfig;
using sonvale::ASRError;
using sonvale::TdtConfig;
using sonvale::TdtDecoderState;
using sonvale::TdtDecoderV3;
using sonvale::TdtHypothesis;
using testsupport::asr::DecoderOptions;
using testsupport::asr::JointOptions;

using Script = std::map<int, std::vector<JointStep>>;
// Used as joint probabilities to show that a non-finite value yields confidence 0 while its token
// is still emitted.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Each script entry lists a frame's answers as token, probability and duration bin. Asking about
// the frame again takes the next answer, also in a later call on the same harness, and blank
// follows once the list is used up. The blank id here has to agree with the one in the decoder's
// configuration, or the joint's blanks would be read as tokens.
JointOptions plan(Script script, int blankId = blank) {
    JointOptions options;
    options.blankId = blankId;
    options.script = std::move(script);
    return options;
}

// Stands for the default configuration in the table, where the configure function is called for
// each case and so must not be empty.
std::function<void(TdtConfig&)> unchanged() {
    return [](TdtConfig&) {};
}

// --- One call: tokens, times, confidences and the frames the joint was asked about -----

struct RuleCase {
    // One row of the rule table: what the joint answers, how the decoder is called and configured,
    // and the exact result. The visited frames pin down the path of the search, which tokens and
    // times alone would leave open.
    const char* name;
    JointOptions joint;
    Call call;
    std::function<void(TdtConfig&)> configure;
    std::vector<int> tokens;
    std::vector<int> timestamps;
    std::vector<float> confidences;  // empty: not checked
    std::vector<int> visited;
};

void PrintTo(const RuleCase& value, std::ostream* out) { *out << value.name; }

class DecodingRules : public testing::TestWithParam<RuleCase> {};

TEST_P(DecodingRules, EmitsThePlannedTokensAndVisitsThePlannedFrames) {
    const RuleCase& rule = GetParam();
    // A new harness and state per case, so neither planned answers nor a time jump carries over
    // from another case.
    DecoderHarness harness(rule.joint);
    auto state = TdtDecoderState::make();
    TdtHypothesis hypothesis = harness.decode(state, rule.call, configWith(rule.configure));

    EXPECT_EQ(hypothesis.ySequence, rule.tokens);
    EXPECT_EQ(hypothesis.timestamps, rule.timestamps);
    if (!rule.confidences.empty()) {
        EXPECT_EQ(hypothesis.tokenConfidences, rule.confidences);
    }
    // Compared as a whole sequence: a frame asked twice, skipped or asked in another order fails
    // even if the tokens come out right.
    EXPECT_EQ(harness.visitedFrames(), rule.visited);
    // Invariants of every hypothesis.
    EXPECT_EQ(hypothesis.tokenConfidences.size(), hypothesis.ySequence.size());
    EXPECT_TRUE(hypothesis.tokenDurations.empty());
    // The score is the plain sum of the confidences, so a call that emits nothing must have a
    // score of 0.
    float score = 0;
    for (float confidence : hypothesis.tokenConfidences) score += confidence;
    EXPECT_FLOAT_EQ(hypothesis.score, score);
    if (hypothesis.ySequence.empty()) {
        EXPECT_FALSE(hypothesis.lastToken);
    } else {
        EXPECT_EQ(hypothesis.lastToken, hypothesis.ySequence.back());
    }
}

// Normally the next frame is the current one plus the duration, at least one for a blank. With a
// limit of one symbol, each emission adds one more: frame 0 with duration 0 leads to 1, frame 1
// with duration 1 to 3, and frame 3 with duration 2 to 6. With a limit of two, the second
// zero-duration token on frame 2 leads to 4 instead of 3. A token whose duration reaches the end
// is dropped unless the call is continued, so token 9 on frame 3 of 4 needs that flag to survive.
INSTANTIATE_TEST_SUITE_P(
    TdtDecoderV3, DecodingRules,
    testing::Values(
        RuleCase{"BlankSkipsByItsDuration", plan({{0, {{blank, 1, 3}}}, {3, {{5, 0.9f, 1}}}}), {.frames = 6},
                 unchanged(), {5}, {3}, {0.9f}, {0, 3, 4, 5}},
        RuleCase{"BlankWithBinZeroAdvancesOneFrame", plan({{0, {{blank, 1, 0}}}, {1, {{5, 0.5f, 1}}}}),
                 {.frames = 4}, unchanged(), {5}, {1}, {0.5f}, {0, 1, 2, 3}},
        RuleCase{"TokenWithDurationThreeJumpsThreeFrames", plan({{0, {{5, 1, 3}}}}), {.frames = 6}, unchanged(), {5},
                 {0}, {1}, {0, 3, 4, 5}},
        RuleCase{"ZeroDurationTokenStaysOnItsFrameAndTheSecondMovesOn",
                 plan({{2, {{5, 0.8f, 0}, {6, 0.7f, 0}}}}), {.frames = 5}, unchanged(), {5, 6}, {2, 2},
                 {0.8f, 0.7f}, {0, 1, 2, 2, 3, 4}},
        RuleCase{"SecondSymbolOnAFrameForcesAnAdvanceWhenTheLimitIsTwo",
                 plan({{2, {{5, 1, 0}, {6, 1, 0}}}}), {.frames = 5},
                 [](TdtConfig& config) { config.maxSymbolsPerStep = 2; }, {5, 6}, {2, 2}, {}, {0, 1, 2, 2, 4}},
        RuleCase{"OneSymbolPerStepMovesEveryEmissionToTPlusDPlusOne",
                 plan({{0, {{5, 1, 0}}}, {1, {{6, 1, 1}}}, {3, {{7, 1, 2}}}}), {.frames = 8},
                 [](TdtConfig& config) { config.maxSymbolsPerStep = 1; }, {5, 6, 7}, {0, 1, 3}, {},
                 {0, 1, 3, 6, 7}},
        RuleCase{"TokenOnTheLastValidFrameIsDropped", plan({{3, {{9, 1, 1}}}}), {.frames = 4}, unchanged(), {}, {},
                 {}, {0, 1, 2, 3}},
        RuleCase{"TokenOnTheLastValidFrameIsKeptWhenTheNextCallCarriesOnAtTheEnd", plan({{3, {{9, 0.6f, 1}}}}),
                 {.frames = 4, .continued = true}, unchanged(), {9}, {3}, {0.6f}, {0, 1, 2, 3}},
        RuleCase{"TokenWhoseDurationReachesPastTheEndIsKeptWhenTheNextCallCarriesOn",
                 plan({{1, {{5, 1, 1}}}, {2, {{9, 1, 4}}}}), {.frames = 4, .offset = 10, .continued = true},
                 unchanged(), {5, 9}, {11, 12}, {}, {0, 1, 2}},
        RuleCase{"BlankReachingTheEndOfAContinuedCallEmitsNothing", plan({{2, {{blank, 1, 4}}}}),
                 {.frames = 4, .continued = true}, unchanged(), {}, {}, {}, {0, 1, 2}},
        RuleCase{"TokenAfterTheLimitIsNotKeptByAContinuedCall", plan({{3, {{9, 1, 1}}}}),
                 {.frames = 4, .continued = true}, [](TdtConfig& config) { config.maxTokensPerChunk = 0; }, {}, {}, {},
                 {0, 1, 2, 3}},
        RuleCase{"ActualAudioFramesEndTheSearchBeforeTheEncoderLength",
                 plan({{3, {{9, 1, 0}}}, {5, {{8, 1, 1}}}}), {.frames = 10, .actualFrames = 4}, unchanged(), {9},
                 {3}, {}, {0, 1, 2, 3, 3}},
        RuleCase{"TimestampsCarryTheGlobalFrameOffset", plan({{1, {{5, 1, 1}}}}), {.frames = 4, .offset = 100},
                 unchanged(), {5}, {101}, {}, {0, 1, 2, 3}},
        RuleCase{"ProbabilitiesBecomeConfidencesInZeroToOne",
                 plan({{0, {{5, nan, 1}}}, {1, {{6, inf, 1}}}, {2, {{7, 1.7f, 1}}}, {3, {{8, -0.2f, 1}}},
                       {4, {{9, 0.25f, 1}}}}),
                 {.frames = 6}, unchanged(), {5, 6, 7, 8, 9}, {0, 1, 2, 3, 4}, {0, 0, 1, 0, 0.25f},
                 {0, 1, 2, 3, 4, 5}},
        RuleCase{"WithTheVersionTwoBlankTheVersionThreeBlankIdIsAToken",
                 [] {
                     // The joint says blank as 1024 here and the configuration below uses the same
                     // id, which leaves 8192 as an ordinary token.
                     auto options = plan({{1, {{8192, 0.6f, 1}}}}, 1024);
                     return options;
                 }(),
                 {.frames = 4}, [](TdtConfig& config) { config.blankId = 1024; }, {8192}, {1}, {0.6f},
                 {0, 1, 2, 3}},
        RuleCase{"CustomDurationBinsMapTheBinIndex", plan({{0, {{5, 1, 1}}}}), {.frames = 6},
                 [](TdtConfig& config) { config.durationBins = {0, 4}; }, {5}, {0}, {}, {0, 4}},
        RuleCase{"NothingPlannedNothingEmitted", plan({}), {.frames = 3}, unchanged(), {}, {}, {}, {0, 1, 2}}),
    [](const testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

TEST(TdtDecoderV3, PredictionNetworkRunsOnlyToPrimeAndAfterEachEmission) {
    // The path is 0 to 2 by a blank of two frames, token 5 on 2, a blank on 3, token 6 on 4 with
    // two frames, then blanks on 6 and 7.
    DecoderHarness harness(plan({{0, {{blank, 1, 2}}}, {2, {{5, 1, 1}}}, {4, {{6, 1, 2}}}}));
    auto state = TdtDecoderState::make();
    harness.decode(state, {.frames = 8});

    // Each joint call records the token last fed to the prediction network and how often that
    // network has run, both read from the projection it was given. Blanks leave the two unchanged,
    // so the values come in pairs.
    std::vector<int> fed;
    std::vector<int> runs;
    for (const auto& call : harness.calls()) {
        fed.push_back(call.fedToken);
        runs.push_back(call.decoderRuns);
    }
    EXPECT_EQ(harness.visitedFrames(), (std::vector<int>{0, 2, 3, 4, 6, 7}));
    EXPECT_EQ(fed, (std::vector<int>{blank, blank, 5, 5, 6, 6}));
    EXPECT_EQ(runs, (std::vector<int>{1, 1, 2, 2, 3, 3}));
    // The synthetic network counts its runs in the hidden state: one to prime and one for each of
    // the two tokens.
    EXPECT_EQ(state.hiddenState.value(0), 3);
}

// --- The emitted-token limit -------------------------------------------------------------

TEST(TdtDecoderV3, TheTokenAfterTheLimitEndsTheCallUnemittedAndSetsANegativeTimeJump) {
    Script script;
    // One token of one frame on each of 160 frames, more than the 150 the call may emit, so the
    // limit is what stops the search. Frame 149 gives 149 % 100 + 1 = 50.
    for (int frame = 0; frame < 160; ++frame) script[frame] = {{frame % 100 + 1, 1, 1}};
    DecoderHarness harness(plan(script));
    auto state = TdtDecoderState::make();

    TdtHypothesis hypothesis = harness.decode(state, {.frames = 200});
    ASSERT_EQ(hypothesis.ySequence.size(), 150u);
    EXPECT_EQ(hypothesis.timestamps.front(), 0);
    EXPECT_EQ(hypothesis.timestamps.back(), 149);
    EXPECT_EQ(harness.visitedFrames().back(), 150);  // asked, then dropped
    EXPECT_EQ(state.lastToken, 50);                   // the token of frame 149
    // Frame 150 was asked and its one-frame duration counted before its token was dropped, so the
    // search stands at 151 of 200 frames and the jump is -49.
    EXPECT_EQ(state.timeJump, 151 - 200);

    // The next call starts at max(0, time jump + context).
    auto firstFrameOfNextCall = [&](int adjustment) {
        // A copy of the state keeps its own time jump, so both probes below start from -49. The
        // arrays are shared between the copies, which does not matter for the start frame.
        auto copy = state;
        const auto before = harness.calls().size();
        harness.decode(copy, {.frames = 200, .adjustment = adjustment});
        return harness.calls().at(before).frameInPass;
    };
    // -49 + 0 is negative and is raised to 0, while -49 + 60 gives 11.
    EXPECT_EQ(firstFrameOfNextCall(0), 0);
    EXPECT_EQ(firstFrameOfNextCall(60), 11);
}

// --- Start frame --------------------------------------------------------------------------

struct StartCase {
    // An empty time jump means that no earlier call left one, which is not the same as a stored
    // jump of 0.
    std::optional<int> timeJump;
    int adjustment;
    int expectedFrame;
};

void PrintTo(const StartCase& value, std::ostream* out) {
    *out << "timeJump " << (value.timeJump ? std::to_string(*value.timeJump) : std::string("none")) << ", context "
         << value.adjustment;
}

class StartFrame : public testing::TestWithParam<StartCase> {};

TEST_P(StartFrame, FollowsTheTimeJumpAndTheLeftContext) {
    DecoderHarness harness;
    auto state = TdtDecoderState::make();
    state.timeJump = GetParam().timeJump;
    // Forty frames keep the largest expected start, 25, inside the input; a start past the end
    // would return before the joint is asked.
    harness.decode(state, {.frames = 40, .adjustment = GetParam().adjustment});
    ASSERT_FALSE(harness.calls().empty());
    EXPECT_EQ(harness.visitedFrames().front(), GetParam().expectedFrame);
}

// The start is the time jump plus the context, not below 0: 2 + 1 = 3, and -4 + 1 is raised to 0.
// Without a time jump it is the context alone. The exception is a stored jump of 0 with a context
// of 0, which starts at frame 25; with a context of 3 the same jump gives the usual 3.
INSTANTIATE_TEST_SUITE_P(TdtDecoderV3, StartFrame,
                         testing::Values(StartCase{0, 0, 25}, StartCase{2, 1, 3}, StartCase{-4, 1, 0},
                                         StartCase{std::nullopt, 1, 1}, StartCase{std::nullopt, 0, 0},
                                         StartCase{7, 0, 7}, StartCase{0, 3, 3}));

TEST(TdtDecoderV3, StartAtOrBeyondTheValidFramesReturnsEmptyAndTouchesNothing) {
    DecoderHarness harness;
    auto state = TdtDecoderState::make();
    // The start would be frame 45 of 40, so there is nothing to search in this call.
    state.timeJump = 45;
    TdtHypothesis hypothesis = harness.decode(state, {.frames = 40});

    EXPECT_TRUE(hypothesis.ySequence.empty());
    EXPECT_EQ(hypothesis.score, 0);
    EXPECT_FALSE(hypothesis.lastToken);
    EXPECT_TRUE(harness.calls().empty());
    // The jump is not reduced by the 40 frames of this call; a caller sees the same 45 as before.
    EXPECT_EQ(state.timeJump, 45);
    EXPECT_FALSE(state.predictorOutput);  // not primed
    EXPECT_EQ(state.hiddenState.value(0), 0);
}

TEST(TdtDecoderV3, SequenceLengthBelowTwoReturnsAtOnceWithoutLookingAtTheEncoderOutput) {
    DecoderHarness harness;
    // Wrong in both rank and type. A longer sequence would fail on it, so an empty result shows
    // that the length is checked before the array.
    const ml::MultiArray malformed({1, 1024}, ml::MultiArrayDataType::float16);
    for (int length : {0, 1}) {
        auto state = TdtDecoderState::make();
        state.timeJump = 3;
        TdtDecoderV3 decoder(ASRConfig::defaultConfig());
        sonvale::TdtNetworks networks = harness.networks();
        TdtHypothesis hypothesis =
            decoder.decodeWithTimings(malformed, length, networks, state, {.actualAudioFrames = 10, .isLastChunk = true});
        EXPECT_TRUE(hypothesis.ySequence.empty());
        ASSERT_TRUE(hypothesis.decState);
        // The hypothesis carries the state's own arrays, not copies, even when no decoding took
        // place.
        EXPECT_TRUE(hypothesis.decState->hiddenState.isSameObject(state.hiddenState));
        EXPECT_EQ(state.timeJump, 3);  // even a last chunk leaves it
        EXPECT_FALSE(state.predictorOutput);
    }
    EXPECT_TRUE(harness.calls().empty());
}

// --- Last-chunk flush ------------------------------------------------------------------------

TEST(TdtDecoderV3, FlushEmitsTheTokenTheMainLoopDroppedOnTheLastFrame) {
    // Frame 4 has two answers for the same token with different confidences. The main loop uses up
    // the first and drops it, so the 0.8 in the result shows that the emission comes from the
    // flush asking again.
    DecoderHarness harness(plan({{4, {{7, 0.9f, 1}, {7, 0.8f, 1}}}}));
    auto state = TdtDecoderState::make();
    TdtHypothesis hypothesis = harness.decode(state, {.frames = 5, .last = true});

    EXPECT_EQ(hypothesis.ySequence, (std::vector<int>{7}));
    EXPECT_EQ(hypothesis.timestamps, (std::vector<int>{4}));
    EXPECT_EQ(hypothesis.tokenConfidences, (std::vector<float>{0.8f}));
    EXPECT_EQ(hypothesis.lastToken, 7);
    // Main loop 0...4, then the flush: its emission, then five blanks in a row.
    EXPECT_EQ(harness.visitedFrames(), (std::vector<int>{0, 1, 2, 3, 4, 4, 4, 3, 4, 4, 3}));
    // After the last chunk nothing may lead into a later call, so the cached projection and the
    // time jump are both cleared.
    EXPECT_FALSE(state.predictorOutput);
    EXPECT_FALSE(state.timeJump);
}

TEST(TdtDecoderV3, FlushRotatesOverTheTimeTheLastValidFrameAndTheOneBefore) {
    // The loop ends at t = 13 (a blank of four frames on frame 9 of 10 valid); the encoder
    // output has 12 frames.
    DecoderHarness harness(plan({{9, {{blank, 1, 4}}}}));
    auto state = TdtDecoderState::make();
    harness.decode(state, {.frames = 12, .actualFrames = 10, .last = true});
    // After frames 0 to 9 the flush starts at 11, because 13 is held to the output's last index.
    // Then come the last valid frame 9 and the one before, 8. The second round begins with 10,
    // where the time now stands, and 9; that makes five blanks, which end the flush.
    EXPECT_EQ(harness.visitedFrames(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 9, 8, 10, 9}));
}

TEST(TdtDecoderV3, FlushEmitsAtMostMaxSymbolsPerStepTokensWithoutTheTokenLimit) {
    // The main loop uses the blank on frame 3 and token 7 on frame 4, which it drops. The flush
    // then gets 8 and 9 from frame 4 and 10 from frame 3. That is three tokens, the limit set
    // below, so 11 is never asked for.
    DecoderHarness harness(plan({{3, {{blank, 1, 1}, {10, 1, 1}}}, {4, {{7, 1, 1}, {8, 1, 1}, {9, 1, 1}, {11, 1, 1}}}}));
    auto state = TdtDecoderState::make();
    TdtHypothesis hypothesis = harness.decode(state, {.frames = 5, .last = true}, configWith([](TdtConfig& config) {
                                                  config.maxSymbolsPerStep = 3;
                                                  config.maxTokensPerChunk = 0;
                                              }));
    EXPECT_EQ(hypothesis.ySequence, (std::vector<int>{8, 9, 10}));
    // Token 10 was answered on frame 3 but still has time 4: the flush stamps its tokens with the
    // last valid frame, not with the frame it asked about.
    EXPECT_EQ(hypothesis.timestamps, (std::vector<int>{4, 4, 4}));
    // The flush fed each emitted token to the prediction network.
    EXPECT_EQ(harness.calls().back().fedToken, 9);
}

// A limit of zero that leaves the flush no step to take.
struct NoFlushCase {
    const char* name;
    std::function<void(TdtConfig&)> configure;
};

void PrintTo(const NoFlushCase& value, std::ostream* out) { *out << value.name; }

class NoFlush : public testing::TestWithParam<NoFlushCase> {};

TEST_P(NoFlush, StillClearsTheCachedProjectionAndTheTimeJumpOfALastChunk) {
    DecoderHarness harness;
    auto state = TdtDecoderState::make();
    harness.decode(state, {.frames = 5, .last = true}, configWith(GetParam().configure));
    // Just the five frames of the main loop: a flush would have added more questions after frame
    // 4.
    EXPECT_EQ(harness.visitedFrames(), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(state.predictorOutput);
    EXPECT_FALSE(state.timeJump);
}

INSTANTIATE_TEST_SUITE_P(
    TdtDecoderV3, NoFlush,
    testing::Values(NoFlushCase{"ConsecutiveBlankLimitZero", [](TdtConfig& config) { config.consecutiveBlankLimit = 0; }},
                    NoFlushCase{"MaxSymbolsPerStepZero", [](TdtConfig& config) { config.maxSymbolsPerStep = 0; }}),
    [](const testing::TestParamInfo<NoFlushCase>& info) { return std::string(info.param.name); });

// A kept token leaves the state as an emission in the middle of the input would: the next
// call feeds it and starts past its duration, so it is neither said again nor lost.
TEST(TdtDecoderV3, ATokenKeptAtTheEndIsFedToTheNextCallWhichStartsPastItsDuration) {
    DecoderHarness harness(plan({{3, {{9, 1, 2}}}}));
    auto state = TdtDecoderState::make();
    TdtHypothesis kept = harness.decode(state, {.frames = 4, .continued = true});
    EXPECT_EQ(kept.ySequence, std::vector<int>{9});
    EXPECT_EQ(state.lastToken, 9);
    // The token sits on frame 3 and lasts 2 frames, which ends at 5, one past the 4 frames of this
    // call.
    EXPECT_EQ(state.timeJump, 3 + 2 - 4);

    // The trace keeps growing over the calls of one harness, so its length now is the index of the
    // next call's first question.
    const auto before = harness.calls().size();
    TdtHypothesis next = harness.decode(state, {.frames = 4, .adjustment = 1});
    EXPECT_TRUE(next.ySequence.empty());
    const auto first = harness.calls().at(before);
    EXPECT_EQ(first.frameInPass, 2);  // one frame of context, then the one past the token's duration
    EXPECT_EQ(first.fedToken, 9);
}

TEST(TdtDecoderV3, AChunkThatIsNotTheLastKeepsItsProjectionAndReportsItsOvershoot) {
    // The blank on frame 3 lasts four frames and takes the search to 7, two past the end of the
    // five frames.
    DecoderHarness harness(plan({{3, {{blank, 1, 4}}}}));
    auto state = TdtDecoderState::make();
    harness.decode(state, {.frames = 5});
    EXPECT_EQ(harness.visitedFrames(), (std::vector<int>{0, 1, 2, 3}));
    // Kept because this is not the last chunk; the next call can go on from it without running the
    // prediction network again.
    EXPECT_TRUE(state.predictorOutput);
    EXPECT_EQ(state.timeJump, 7 - 5);
}

// --- Tokens that clear the projection ----------------------------------------------------

class ProjectionResetToken : public testing::TestWithParam<int> {};

TEST_P(ProjectionResetToken, MakesTheNextCallFeedTheTokenAgain) {
    const int token = GetParam();
    // 7000 is the control case: it is emitted in the same way but leaves the projection cached.
    const bool clears = token != 7000;
    DecoderHarness harness(plan({{1, {{token, 1, 1}}}}));
    auto state = TdtDecoderState::make();
    harness.decode(state, {.frames = 4});
    EXPECT_EQ(state.lastToken, token);
    // The token itself is stored either way. Without the projection, it is what the next call has
    // to feed to get one.
    EXPECT_EQ(state.predictorOutput.has_value(), !clears);
    EXPECT_EQ(state.timeJump, 0);

    const auto before = harness.calls().size();
    // The context of 1 matters: with a time jump of 0 and no context the start would be frame 25,
    // beyond these four frames, and no question would be recorded to look at.
    harness.decode(state, {.frames = 4, .adjustment = 1});
    const auto first = harness.calls().at(before);
    EXPECT_EQ(first.frameInPass, 1);
    EXPECT_EQ(first.fedToken, token);
    EXPECT_EQ(first.decoderRuns, clears ? 3 : 2);  // priming, the emission, and the re-feed when cleared
}

INSTANTIATE_TEST_SUITE_P(TdtDecoderV3, ProjectionResetToken, testing::Values(7883, 7952, 7948, 7000));

// --- State across calls -------------------------------------------------------------------

TEST(TdtDecoderV3, StateCarriesTokenProjectionLstmAndOvershootIntoTheNextCall) {
    // Frame 4 answers blank to the first call and token 7 to the second, so the second call finds
    // something new on a frame already visited.
    DecoderHarness harness(plan({{1, {{5, 1, 1}}}, {3, {{6, 1, 1}}}, {4, {{blank, 1, 1}, {7, 0.5f, 1}}}}));
    auto state = TdtDecoderState::make();
    const ml::MultiArray hidden = state.hiddenState;
    const ml::MultiArray cell = state.cellState;

    TdtHypothesis first = harness.decode(state, {.frames = 6});
    EXPECT_EQ(first.ySequence, (std::vector<int>{5, 6}));
    EXPECT_EQ(state.lastToken, 6);
    ASSERT_TRUE(state.predictorOutput);
    // The synthetic projection carries the token it was made from in its first element, so this
    // one belongs to token 6.
    EXPECT_EQ(state.predictorOutput->value(0), 6);
    EXPECT_EQ(state.timeJump, 0);
    // The prediction network's runs took turns between the state's own pair and a second
    // one: after three runs (priming and two emissions) the state holds the second pair.
    EXPECT_FALSE(state.hiddenState.isSameObject(hidden));
    EXPECT_FALSE(state.cellState.isSameObject(cell));
    EXPECT_EQ(state.hiddenState.value(0), 3);
    // The last of the 2 * 640 values, and index 640 below opens the second row, so both rows are
    // seen to be written.
    EXPECT_EQ(state.hiddenState.value(1279), 3);
    EXPECT_EQ(state.cellState.value(640), 6);     // the last token fed
    ASSERT_TRUE(first.decState);
    // The hypothesis follows the state to the pair it ended with, not the pair it began with.
    EXPECT_TRUE(first.decState->hiddenState.isSameObject(state.hiddenState));

    const auto before = harness.calls().size();
    // The start is the time jump 0 plus the context 2. The offset of 6 does not move the search;
    // it is added to the emitted times.
    TdtHypothesis second = harness.decode(state, {.frames = 6, .adjustment = 2, .offset = 6});
    const auto resumed = harness.calls().at(before);
    EXPECT_EQ(resumed.frameInPass, 2);
    EXPECT_EQ(resumed.fedToken, 6);     // no priming: the cached projection of token 6
    EXPECT_EQ(resumed.decoderRuns, 3);
    EXPECT_EQ(second.ySequence, (std::vector<int>{7}));
    EXPECT_EQ(second.timestamps, (std::vector<int>{4 + 6}));
    // The one new run comes from feeding token 7 after its emission.
    EXPECT_EQ(state.hiddenState.value(0), 4);
}

TEST(TdtDecoderV3, PrimingZeroesTheLstmOfAStateWithoutTokenAndProjection) {
    DecoderHarness harness;
    auto state = TdtDecoderState::make();
    // Leftover values that would show in the result: the network adds 1 per run to the hidden
    // state, so without zeroing the count below would be 6 instead of 1.
    state.hiddenState.fill(5);
    state.cellState.fill(5);
    harness.decode(state, {.frames = 3});
    const auto first = harness.calls().front();
    EXPECT_EQ(first.fedToken, blank);
    EXPECT_EQ(first.decoderRuns, 1);
    // The cell state holds the last token fed, and priming feeds the blank id.
    EXPECT_EQ(state.cellState.value(0), blank);
}

TEST(TdtDecoderV3, ALastTokenWithoutProjectionIsFedEachStepWithoutBeingCached) {
    DecoderHarness harness;
    auto state = TdtDecoderState::make();
    // The token says that the LSTM values belong to speech already decoded, so here they must
    // survive, unlike in the priming case.
    state.hiddenState.fill(5);
    state.lastToken = 42;
    harness.decode(state, {.frames = 3});
    const auto first = harness.calls().front();
    EXPECT_EQ(first.fedToken, 42);
    EXPECT_EQ(first.decoderRuns, 6);          // no zeroing: 5 + 1
    // All three frames answer blank, and the count still ends at 6: the result of the one run
    // serves the whole stretch although it is not stored in the state.
    EXPECT_EQ(state.hiddenState.value(0), 6);  // one run for the whole blank stretch
    EXPECT_FALSE(state.predictorOutput);
}

TEST(TdtDecoderV3, ACachedProjectionWithoutLastTokenIsUsedAsItIs) {
    DecoderHarness harness;
    auto state = TdtDecoderState::make();
    ml::MultiArray projection({1, 640, 1}, ml::MultiArrayDataType::float32);
    // The joint's trace reads the fed token from element 0 and the run count from element 1. 77
    // and 9 match nothing the network would produce here, so seeing them proves that the cached
    // array was used.
    projection.setValue(0, 77);
    projection.setValue(1, 9);
    state.predictorOutput = projection;
    harness.decode(state, {.frames = 3});
    EXPECT_EQ(harness.calls().front().fedToken, 77);
    EXPECT_EQ(harness.calls().front().decoderRuns, 9);
    EXPECT_EQ(state.hiddenState.value(0), 0);  // the prediction network never ran
}

// --- Layouts ------------------------------------------------------------------------------

// What the joint must see for frame f of encoderOutputForCodes: sum of (k + 1) x value_k.
double expectedFrameChecksum(int frame) {
    // Elements 0 and 1 both equal the frame number, since code and index agree in this harness;
    // their weights are 1 and 2.
    double sum = 1.0 * frame + 2.0 * frame;
    // The weight k + 1 differs for each element, so values swapped within a frame change the sum.
    // A plain sum would miss that.
    for (int k = 2; k < 1024; ++k) sum += (k + 1) * (frame * 0.001 + k * 0.000001);
    return sum;
}

TEST(TdtDecoderV3, BothEncoderLayoutsDecodeIdentically) {
    // Covers a zero-duration token followed by a second one on the same frame, a blank that skips
    // frames and two tokens on neighbouring frames, so both layouts are read at repeated and
    // jumped positions. The last-chunk flag adds the flush.
    const Script script{{1, {{5, 0.9f, 0}, {6, 0.8f, 2}}}, {4, {{blank, 1, 3}}}, {7, {{9, 0.7f, 1}}}, {8, {{10, 1, 1}}}};
    std::vector<std::vector<testsupport::asr::JointCall>> traces;
    std::vector<TdtHypothesis> hypotheses;
    for (auto layout : {EncoderLayout::hiddenMajor, EncoderLayout::timeMajor}) {
        DecoderHarness harness(plan(script));
        auto state = TdtDecoderState::make();
        hypotheses.push_back(harness.decode(state, {.frames = 12, .last = true, .layout = layout}));
        traces.push_back(harness.calls());
    }
    EXPECT_EQ(hypotheses[0].ySequence, (std::vector<int>{5, 6, 9, 10}));
    EXPECT_EQ(hypotheses[0].ySequence, hypotheses[1].ySequence);
    EXPECT_EQ(hypotheses[0].timestamps, hypotheses[1].timestamps);
    EXPECT_EQ(hypotheses[0].tokenConfidences, hypotheses[1].tokenConfidences);
    ASSERT_EQ(traces[0].size(), traces[1].size());
    for (std::size_t index = 0; index < traces[0].size(); ++index) {
        const auto& call = traces[1][index];
        EXPECT_EQ(traces[0][index].frameInPass, call.frameInPass);
        // The two layouts must deliver the same floats in the same order, so their sums agree
        // closely. The comparison with the formula below is looser, because the frames pass
        // through single precision and the formula is worked out in double.
        EXPECT_DOUBLE_EQ(traces[0][index].encoderChecksum, call.encoderChecksum);
        EXPECT_NEAR(call.encoderChecksum, expectedFrameChecksum(call.frameInPass), 1e-2) << "frame " << call.frameInPass;
    }
}

TEST(TdtDecoderV3, BothProjectionLayoutsGiveTheSameDecoderStep) {
    const Script script{{1, {{5, 1, 1}}}, {3, {{6, 1, 1}}}};
    std::vector<std::vector<testsupport::asr::JointCall>> traces;
    for (ml::Shape shape : {ml::Shape{1, 640, 1}, ml::Shape{1, 1, 640}}) {
        DecoderOptions decoder;
        // The prediction network now puts its 640 values on axis 1 or on axis 2, and the decoder
        // has to bring both into the joint's one step layout.
        decoder.projectionShape = shape;
        DecoderHarness harness(plan(script), decoder);
        auto state = TdtDecoderState::make();
        EXPECT_EQ(harness.decode(state, {.frames = 5}).ySequence, (std::vector<int>{5, 6}));
        traces.push_back(harness.calls());
    }
    ASSERT_EQ(traces[0].size(), traces[1].size());
    for (std::size_t index = 0; index < traces[0].size(); ++index) {
        // Token results alone would not show a misplaced value, because the joint answers by its
        // plan; the checksum covers the step's contents.
        EXPECT_DOUBLE_EQ(traces[0][index].decoderChecksum, traces[1][index].decoderChecksum);
    }
}

// --- Errors -------------------------------------------------------------------------------------

struct ErrorCase {
    const char* name;
    std::function<ml::MultiArray()> encoder;  // null: frame codes 0...frames - 1
    Call call;
    JointOptions joint;
    // Shapes the prediction network's output. An empty value leaves the projection valid, so a
    // case fails at the one place it changes.
    DecoderOptions decoder;
    std::string message;
};

void PrintTo(const ErrorCase& value, std::ostream* out) { *out << value.name; }

DecoderOptions projection(ml::Shape shape, ml::MultiArrayDataType type = ml::MultiArrayDataType::float32) {
    DecoderOptions options;
    options.projectionShape = std::move(shape);
    options.projectionType = type;
    return options;
}

std::function<ml::MultiArray()> encoderArray(ml::Shape shape, ml::MultiArrayDataType type = ml::MultiArrayDataType::float32) {
    // Captures by value, since the array is made later, when the test runs, and the parameters are
    // gone by then.
    return [=] { return ml::MultiArray(shape, type); };
}

class DecodingErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(DecodingErrors, FailWithTheCheckThatFailed) {
    const ErrorCase& error = GetParam();
    DecoderHarness harness(error.joint, error.decoder);
    auto state = TdtDecoderState::make();
    const Call& call = error.call;
    // A case without an encoder function gets a valid output, so its failure has to come from the
    // joint, the prediction network or the frame range.
    auto encoder = error.encoder ? error.encoder() : testsupport::asr::encoderOutputForCodes(frameIndices(call.frames));
    TdtDecoderV3 decoder(ASRConfig::defaultConfig());
    sonvale::TdtNetworks networks = harness.networks();
    try {
        decoder.decodeWithTimings(encoder, call.sequenceLength < 0 ? call.frames : call.sequenceLength, networks, state,
                                  {.actualAudioFrames = call.actualFrames < 0 ? call.frames : call.actualFrames});
        FAIL() << "no error";
    } catch (const ASRError& failure) {
        EXPECT_EQ(failure.errorCase(), ASRError::Case::processingFailed);
        // The message is compared with the prefix that the error adds, so each case in the table
        // lists just the part that tells the checks apart.
        EXPECT_STREQ(failure.what(), ("ASR processing failed: " + error.message).c_str());
    }
}

// The encoder cases fail on the output's shape or type. For the frame case the lengths claim 8
// frames where the output has 5, so the blanks lead through frames 0 to 4 and the search fails on
// reaching 5. The bin cases use 5 and -1, the nearest values outside the five default bins. The
// projection cases each spoil one property: presence, rank, batch, type, width or time axis.
INSTANTIATE_TEST_SUITE_P(
    TdtDecoderV3, DecodingErrors,
    testing::Values(
        ErrorCase{"EncoderRank", encoderArray({1, 1024}), {.frames = 5}, {}, {}, "Invalid encoder output shape: [1, 1024]"},
        ErrorCase{"EncoderBatch", encoderArray({2, 1024, 5}), {.frames = 5}, {}, {}, "Unsupported batch dimension: 2"},
        ErrorCase{"EncoderWidth", encoderArray({1, 512, 5}), {.frames = 5}, {}, {},
                  "Encoder hidden size mismatch: [1, 512, 5]"},
        ErrorCase{"EncoderWithoutFrames", encoderArray({1, 1024, 0}), {.frames = 5}, {}, {},
                  "Encoder output has no frames"},
        ErrorCase{"EncoderType", encoderArray({1, 1024, 5}, ml::MultiArrayDataType::float16), {.frames = 5}, {}, {},
                  "Unsupported encoder output type: float16"},
        ErrorCase{"FrameBeyondTheEncoderOutput", nullptr, {.frames = 5, .sequenceLength = 8, .actualFrames = 8}, {}, {},
                  "Encoder frame index out of range: 5"},
        ErrorCase{"DurationBin", nullptr, {.frames = 5}, plan({{2, {{5, 1, 5}}}}), {},
                  "Duration bin index out of range: 5"},
        ErrorCase{"NegativeDurationBin", nullptr, {.frames = 5}, plan({{0, {{blank, 1, -1}}}}), {},
                  "Duration bin index out of range: -1"},
        ErrorCase{"NoProjection", nullptr, {.frames = 5}, {}, [] {
                      // The network then runs without giving a projection at all, which is a
                      // different failure from one with a wrong shape.
                      DecoderOptions options;
                      options.omitProjection = true;
                      return options;
                  }(),
                  "Invalid decoder output"},
        ErrorCase{"ProjectionRank", nullptr, {.frames = 5}, {}, projection({1, 640}),
                  "Invalid decoder projection rank: [1, 640]"},
        ErrorCase{"ProjectionBatch", nullptr, {.frames = 5}, {}, projection({2, 640, 1}),
                  "Unsupported decoder batch dimension: 2"},
        ErrorCase{"ProjectionType", nullptr, {.frames = 5}, {}, projection({1, 640, 1}, ml::MultiArrayDataType::float16),
                  "Unsupported decoder projection type: float16"},
        ErrorCase{"ProjectionWidth", nullptr, {.frames = 5}, {}, projection({1, 641, 1}),
                  "Decoder projection hidden size mismatch: [1, 641, 1]"},
        ErrorCase{"ProjectionTimeAxis", nullptr, {.frames = 5}, {}, projection({1, 640, 2}),
                  "Decoder projection time axis must be 1: [1, 640, 2]"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(TdtDecoderV3, AFailedCallKeepsTheTokenAndOvershootFromBeforeButWhatItWroteInPlace) {
    // The search starts at frame 1, from the stored jump. It emits token 6 on frame 2 and then
    // fails on frame 3, where bin 5 is outside the list.
    DecoderHarness harness(plan({{2, {{6, 1, 1}}}, {3, {{blank, 1, 5}}}}));
    auto state = TdtDecoderState::make();
    state.lastToken = 5;
    state.timeJump = 1;
    EXPECT_THROW(harness.decode(state, {.frames = 6}), ASRError);
    // The token and the jump are still those of before the call, while the cached projection
    // already belongs to token 6. A caller that wants to try again from the earlier state
    // therefore needs a deep copy made before the call.
    EXPECT_EQ(state.lastToken, 5);
    EXPECT_EQ(state.timeJump, 1);
    ASSERT_TRUE(state.predictorOutput);
    EXPECT_EQ(state.predictorOutput->value(0), 6);  // stored at the emission
    EXPECT_EQ(state.cellState.value(0), 6);
}

// --- Cancellation -------------------------------------------------------------------------------

TEST(TdtDecoderV3, ARequestedStopEndsTheCallBeforeTheFirstJointStep) {
    DecoderHarness harness;
    auto state = TdtDecoderState::make();
    std::stop_source stop;
    // Requested before the call, so the very first check has to see it; the empty trace shows that
    // no joint step ran.
    stop.request_stop();
    EXPECT_THROW(harness.decode(state, {.frames = 5}, ASRConfig::defaultConfig(), stop.get_token()),
                 sonvale::CancellationError);
    EXPECT_TRUE(harness.calls().empty());
    EXPECT_FALSE(state.timeJump);
}

TEST(TdtDecoderV3, AStopDuringTheSearchIsSeenAtTheNextJointStep) {
    // A joint that answers blank and asks for a stop on its third evaluation.
    std::stop_source stop;
    // Declared before the program, which captures both by reference: locals are destroyed in
    // reverse order, so the program goes first.
    int evaluations = 0;
    testsupport::ScopedProgram stopping(
        "test.tdt.stoppingJoint",
        ml::ProgramFunction([&](ml::PredictionContext& context) {
            // The third evaluation still gives a full answer after asking for the stop. It is the
            // decoder that has to notice, not the joint.
            if (++evaluations == 3) stop.request_stop();
            using Names = sonvale::TdtNetworks::Names;
            context.outputArray(Names::tokenId, {1, 1, 1}, ml::MultiArrayDataType::int32).setValue(0, blank);
            context.outputArray(Names::tokenProbability, {1, 1, 1}, ml::MultiArrayDataType::float32).setValue(0, 1);
            context.outputArray(Names::durationBin, {1, 1, 1}, ml::MultiArrayDataType::int32).setValue(0, 1);
        }));
    DecoderHarness harness;
    // Takes over the description of the harness's own joint, so the decoder sees the same inputs
    // and outputs and just the behaviour differs.
    const ml::Model stoppingJoint = ml::Model::load(
        testsupport::writeModelBundle(harness.scratch.path() / "stopping", "JointDecision.mlmodelc",
                                      "test.tdt.stoppingJoint", harness.jointModel.modelDescription()));
    auto state = TdtDecoderState::make();
    auto encoder = testsupport::asr::encoderOutputForCodes(frameIndices(10));
    TdtDecoderV3 decoder(ASRConfig::defaultConfig());
    sonvale::TdtNetworks networks = harness.networks(stoppingJoint);
    // Asking for the last chunk also makes sure that the stop leaves the call at once and does not
    // lead on into the flush.
    EXPECT_THROW(decoder.decodeWithTimings(encoder, 10, networks, state, {.actualAudioFrames = 10, .isLastChunk = true},
                                           stop.get_token()),
                 sonvale::CancellationError);
    // One-frame blanks over ten frames would need at least ten evaluations; ending at three means
    // the stop was seen before a fourth.
    EXPECT_EQ(evaluations, 3);
}

}  // namespace
