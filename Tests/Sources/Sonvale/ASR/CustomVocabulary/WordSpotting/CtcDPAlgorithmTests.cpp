// Word spotting of one keyword in a matrix of CTC log-probabilities: scores, frames,
// tie-breaks, windows, and the scores checked against an exhaustive search.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "Sonvale/ASR/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

namespace {

using sonvale::CtcDPAlgorithm;
using Matrix = std::vector<std::vector<float>>;
using Tokens = std::vector<std::int64_t>;
using Result = CtcDPAlgorithm::SpotResult;

// Score of a table cell that no placement of the tokens can reach.
constexpr float unreachable = CtcDPAlgorithm::unreachableScore;
// Score reported when a window cannot hold the keyword at all, as opposed to holding it badly.
constexpr float noWindow = CtcDPAlgorithm::noWindowScore;

// Six frames over a vocabulary of 4 entries (3 = blank). Token 1 peaks at frame 1, token 2 at
// frames 2 and 4 (more strongly at 4), token 0 at frame 5.
const Matrix spoken = {
    {-0.1F, -5.0F, -5.0F, -0.2F},  // 0
    {-6.0F, -0.3F, -4.0F, -2.0F},  // 1
    {-6.0F, -3.0F, -0.5F, -1.5F},  // 2
    {-6.0F, -6.0F, -6.0F, -0.1F},  // 3
    {-5.0F, -2.0F, -0.2F, -3.0F},  // 4
    {-0.4F, -6.0F, -6.0F, -1.0F},  // 5
};

// Row t stands for the first t frames and column k for the first k tokens, so each table has one
// row and one column more than the input. Column 0 costs nothing on any row, which lets a keyword
// start on any frame.
TEST(CtcDPAlgorithm, TablesRecordTheBestPrefixAndWhereItsLastTokenWasEmitted) {
    const Matrix logProbs = {{-1.0F, -3.0F}, {-2.0F, -0.5F}, {-0.25F, -4.0F}};
    const auto tables = CtcDPAlgorithm::fillDPTable(logProbs, Tokens{0, 1});
    ASSERT_EQ(tables.frameCount, 3);
    ASSERT_EQ(tables.tokenCount, 2);
    struct Cell {
        int t, k;
        float dp;
        std::int64_t backtrack, lastMatch;
    };
    // lastMatch is the emitting frame plus one, and backtrack is the row the previous prefix came
    // from. In cell (3, 2), emitting token 1 on frame 2 would give -1.0 - 4.0 = -5.0, so the
    // earlier -1.5 is kept along with its backtrack 1 and lastMatch 2.
    const Cell cells[] = {
        {0, 0, 0.0F, 0, 0},          {0, 1, unreachable, 0, 0}, {0, 2, unreachable, 0, 0},
        {1, 0, 0.0F, 0, 0},          {1, 1, -1.0F, 0, 1},       {1, 2, unreachable, 0, 0},
        {2, 1, -1.0F, 0, 1},         {2, 2, -1.5F, 1, 2},  // token 0 on frame 0, token 1 on frame 1
        {3, 1, -0.25F, 2, 3},        {3, 2, -1.5F, 1, 2},  // a completed match is carried forward
    };
    for (const Cell& cell : cells) {
        SCOPED_TRACE(testing::Message() << "t=" << cell.t << " k=" << cell.k);
        EXPECT_FLOAT_EQ(tables.dpAt(cell.t, cell.k), cell.dp);
        EXPECT_EQ(tables.backtrackAt(cell.t, cell.k), cell.backtrack);
        EXPECT_EQ(tables.lastMatchAt(cell.t, cell.k), cell.lastMatch);
    }
}

// A score is the sum of the emitted log-probabilities divided by the number of tokens that are not
// wildcards: (-0.3 - 0.2) / 2 = -0.25. The reported span covers just the frame of the last token,
// end exclusive, not the whole keyword. The floor applies to the divided score and is inclusive.
TEST(CtcDPAlgorithm, MultipleSearchReportsTheBestCompletedMatch) {
    struct Case {
        const char* name;
        Matrix logProbs;
        Tokens tokens;
        float minScore;
        std::vector<Result> expected;
    };
    const Case cases[] = {
        // 1 on frame 1 (-0.3), 2 on frame 4 (-0.2): the better of the two 2s wins.
        {"two tokens", spoken, {1, 2}, -15.0F, {{-0.25F, 4, 5}}},
        {"three tokens", spoken, {1, 2, 0}, -15.0F, {{-0.3F, 5, 6}}},
        // A wildcard consumes a frame but no log-probability and is not counted.
        {"wildcard inside", spoken, {1, -1, 2}, -15.0F, {{-0.25F, 4, 5}}},
        {"only wildcards", spoken, {-1, -1}, -15.0F, {{0.0F, 5, 6}}},
        {"threshold met exactly", spoken, {1, 2}, -0.25F, {{-0.25F, 4, 5}}},
        {"threshold missed", spoken, {1, 2}, -0.2F, {}},
        {"more tokens than frames", {{-1.0F, -1.0F}}, {0, 1}, -15.0F, {}},
        {"no tokens", spoken, {}, -15.0F, {}},
        {"no frames", {}, {0}, -15.0F, {}},
        // An id beyond the row or a negative id other than the wildcard makes the term unmatchable.
        {"id beyond the vocabulary", spoken, {1, 9}, -15.0F, {}},
        {"negative id", spoken, {-2, 1}, -15.0F, {}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const std::vector<Result>& expected = testCase.expected;
        // Each case expects at most one match, so the merge switch must make no difference.
        for (bool merge : {true, false}) {
            const auto results =
                CtcDPAlgorithm::ctcWordSpotMultiple(testCase.logProbs, testCase.tokens, testCase.minScore, merge);
            // Fatal on failure, because the loop below indexes both lists.
            ASSERT_EQ(results.size(), expected.size());
            for (std::size_t index = 0; index < results.size(); ++index) {
                EXPECT_FLOAT_EQ(results[index].score, expected[index].score);
                EXPECT_EQ(results[index].startFrame, expected[index].startFrame);
                EXPECT_EQ(results[index].endFrame, expected[index].endFrame);
            }
        }
    }
}

// The unreachable total is divided like any other, so with two counted tokens a caller sees half
// of unreachableScore and cannot detect the case by comparing with the constant itself.
TEST(CtcDPAlgorithm, UnmatchableTermsScoreTheUnreachableValuePerCountedToken) {
    // The floor is lowered to the unreachable value itself; the halved score lies above it and is
    // therefore reported.
    const auto results = CtcDPAlgorithm::ctcWordSpotMultiple(spoken, Tokens{1, 9}, unreachable, true);
    ASSERT_EQ(results.size(), 1U);
    EXPECT_EQ(results[0].score, unreachable / 2.0F);
    // The constrained search takes no floor and returns the unreachable result directly.
    const Result constrained = CtcDPAlgorithm::ctcWordSpotConstrained(spoken, Tokens{1, 9}, 0, 6);
    EXPECT_EQ(constrained.score, unreachable / 2.0F);
}

// A later match replaces an earlier one only if it scores strictly higher, so the second -1.0 on
// frame 3 changes nothing in either search.
TEST(CtcDPAlgorithm, EqualMatchesKeepTheEarliest) {
    // Token 1 equally likely at frames 1 and 3: the first emission is kept.
    const Matrix logProbs = {{-5.0F, -9.0F}, {-5.0F, -1.0F}, {-5.0F, -9.0F}, {-5.0F, -1.0F}, {-5.0F, -9.0F}};
    const auto multiple = CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, Tokens{1}, -15.0F, true);
    ASSERT_EQ(multiple.size(), 1U);
    EXPECT_EQ(multiple[0], (Result{-1.0F, 1, 2}));
    EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, Tokens{1}, 0, 5), (Result{-1.0F, 1, 2}));
}

// The window is half-open and clamped to the matrix, and the frames in the result count from the
// start of the matrix, not of the window. Where nothing fits, the result is noWindowScore with
// both frames set to the clamped start.
TEST(CtcDPAlgorithm, ConstrainedSearchClampsItsWindowAndReportsFullMatrixFrames) {
    struct Case {
        const char* name;
        Tokens tokens;
        std::int64_t start, end;
        Result expected;
    };
    // Worked scores: frames 0 to 3 give (-0.3 - 0.5) / 2 = -0.4; frames 2 to 5 give (-3 - 0.2) / 2
    // = -1.6, against (-2 - 6) / 2 = -4 for the alternative. Two wildcards from frame 1 take
    // frames 1 and 2 and report frame 2, the earliest end, whereas the search over the whole
    // matrix reports its last frame for them.
    const Case cases[] = {
        {"whole matrix", {1, 2}, 0, 6, {-0.25F, 4, 5}},
        {"clamped at both ends", {1, 2}, -4, 40, {-0.25F, 4, 5}},
        // Frames 0 ... 3: the weaker 2 on frame 2.
        {"window before the better emission", {1, 2}, 0, 4, {-0.4F, 2, 3}},
        // Frames 2 ... 5: 1 on frame 2 (-3) then 2 on frame 4 (-0.2) beats 1 on frame 4 (-2)
        // followed by 2 on frame 5 (-6).
        {"window after the best 1", {1, 2}, 2, 6, {-1.6F, 4, 5}},
        {"window offset", {0}, 3, 6, {-0.4F, 5, 6}},
        {"window shorter than the keyword", {1, 2, 0}, 4, 6, {noWindow, 4, 4}},
        {"empty window", {1}, 3, 3, {noWindow, 3, 3}},
        {"reversed window", {1}, 5, 2, {noWindow, 5, 5}},
        {"no tokens", {}, 0, 6, {noWindow, 0, 0}},
        {"start clamped, nothing left", {1}, -3, 0, {noWindow, 0, 0}},
        {"only wildcards", {-1, -1}, 1, 4, {0.0F, 2, 3}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const Result result =
            CtcDPAlgorithm::ctcWordSpotConstrained(spoken, testCase.tokens, testCase.start, testCase.end);
        EXPECT_FLOAT_EQ(result.score, testCase.expected.score);
        EXPECT_EQ(result.startFrame, testCase.expected.startFrame);
        EXPECT_EQ(result.endFrame, testCase.expected.endFrame);
    }
}

// The id -2 can match nothing but is still counted, so it still weighs in the divisor. A keyword
// of wildcards alone counts 0, so a caller that divides by the count needs a lower limit of one.
TEST(CtcDPAlgorithm, NonWildcardCountIgnoresOnlyTheWildcard) {
    EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount(Tokens{}), 0);
    EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount(Tokens{-1, -1}), 0);
    EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount(Tokens{4, -1, -2, 0}), 3);
}

// The best sum over every way of giving the keyword's positions strictly increasing frames
// (a wildcard takes a frame but adds nothing), tried exhaustively.
float exhaustiveBest(const Matrix& logProbs, const Tokens& tokens, std::size_t first, std::size_t end) {
    // Stays at minus infinity if the keyword has more positions than there are frames; the callers
    // check the lengths before they use the result.
    float best = -INFINITY;
    // A std::function, because the lambda has to call itself through the captured name.
    std::function<void(std::size_t, std::size_t, float)> place = [&](std::size_t position, std::size_t frame,
                                                                      float sum) {
        if (position == tokens.size()) {
            best = std::max(best, sum);
            return;
        }
        // Running out of frames before the last position ends the loop without touching the best
        // sum, which discards that placement.
        for (std::size_t f = frame; f < end; ++f) {
            const std::int64_t token = tokens[position];
            // Passing f + 1 on keeps the frames strictly increasing. Only -1 is kept from being
            // used as a column, so any other id has to lie within the row.
            place(position + 1, f + 1, token == -1 ? sum : sum + logProbs[f][static_cast<std::size_t>(token)]);
        }
    };
    place(0, first, 0.0F);
    return best;
}

TEST(CtcDPAlgorithm, ScoresMatchAnExhaustiveSearchOnRandomLogSoftmaxMatrices) {
    // The fixed seed repeats the same rounds on each run, so a failing round number can be looked
    // up again.
    std::mt19937 random(27);
    std::uniform_real_distribution<float> logit(-6.0F, 6.0F);
    std::uniform_int_distribution<int> frameCount(1, 9);
    std::uniform_int_distribution<int> tokenCount(1, 4);
    std::uniform_int_distribution<int> tokenId(-1, 4);  // -1: wildcard
    for (int round = 0; round < 200; ++round) {
        Matrix logProbs(static_cast<std::size_t>(frameCount(random)));
        for (auto& row : logProbs) {
            row.resize(5);
            float total = 0.0F;
            // Stores the logit and adds up its exponential in one pass; the next loop subtracts
            // the log of that total, which turns the row into log-probabilities.
            for (float& value : row) total += std::exp(value = logit(random));
            for (float& value : row) value -= std::log(total);
        }
        Tokens tokens(static_cast<std::size_t>(tokenCount(random)));
        // Ids run from -1 to 4 and rows have five entries, so no random keyword is unmatchable and
        // the exhaustive search stays within the row.
        for (auto& token : tokens) token = tokenId(random);
        SCOPED_TRACE(testing::Message() << "round " << round << " T=" << logProbs.size() << " K=" << tokens.size());
        // A keyword of wildcards alone is divided by one, not by zero.
        const float counted = std::max<float>(1.0F, static_cast<float>(CtcDPAlgorithm::nonWildcardCount(tokens)));

        // The floor is far below any score these rows can give, about -13.4 at worst (a logit of
        // -6 against four of 6), so the length of the matrix alone decides whether there is a
        // match.
        const auto multiple = CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, tokens, -1e30F, true);
        if (logProbs.size() < tokens.size()) {
            EXPECT_TRUE(multiple.empty());
        } else {
            ASSERT_EQ(multiple.size(), 1U);
            // The tolerance absorbs float rounding, as the two sides may add the same numbers in a
            // different order.
            EXPECT_NEAR(multiple[0].score, exhaustiveBest(logProbs, tokens, 0, logProbs.size()) / counted, 1e-4);
            EXPECT_EQ(multiple[0].endFrame, multiple[0].startFrame + 1);
        }
        // Cuts about a third off the front and a quarter off the back: 9 frames leave the window
        // from 3 to 7, and 1 frame leaves 0 to 1. The end stays above the start for 1 to 9 frames,
        // so the unsigned subtraction below cannot wrap.
        const std::size_t start = logProbs.size() / 3;
        const std::size_t end = logProbs.size() - logProbs.size() / 4;
        const Result constrained = CtcDPAlgorithm::ctcWordSpotConstrained(
            logProbs, tokens, static_cast<std::int64_t>(start), static_cast<std::int64_t>(end));
        if (end - start < tokens.size()) {
            EXPECT_EQ(constrained.score, noWindow);
        } else {
            EXPECT_NEAR(constrained.score, exhaustiveBest(logProbs, tokens, start, end) / counted, 1e-4);
            // Shows that the frame counts from the start of the matrix: an index relative to the
            // window could fall below the start.
            EXPECT_GE(constrained.startFrame, static_cast<std::int64_t>(start));
            EXPECT_LT(constrained.startFrame, static_cast<std::int64_t>(end));
        }
    }
}

}  // namespace
