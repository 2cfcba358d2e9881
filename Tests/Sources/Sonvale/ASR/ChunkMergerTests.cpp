#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sonvale/ASR/ChunkMerger.hpp"

namespace {

using sonvale::ChunkMerger;
using sonvale::IndexedToken;
using sonvale::TimedToken;
using sonvale::TokenPair;
using sonvale::TokenRun;

// A run from (id, frame) pairs; the confidence tells the two chunks apart in results.
TokenRun run(std::initializer_list<std::pair<int, int>> tokens, float confidence) {
    TokenRun out;
    for (auto [id, frame] : tokens) out.push_back({id, frame, confidence});
    return out;
}

std::vector<int> ids(const TokenRun& tokens) {
    std::vector<int> out;
    for (const TimedToken& token : tokens) out.push_back(token.token);
    return out;
}

// Overlap-region tokens from (id, start seconds) pairs, indexed from `firstIndex`.
std::vector<IndexedToken> region(std::initializer_list<std::pair<int, double>> tokens, int firstIndex = 0) {
    std::vector<IndexedToken> out;
    int index = firstIndex;
    for (auto [id, start] : tokens) {
        out.push_back({index, {id, int(start / 0.08 + 0.5), 1.0f}, start, start + 0.08});
        ++index;
    }
    return out;
}

constexpr float L = 0.25f;  // confidence of left-run tokens
constexpr float R = 0.75f;  // confidence of right-run tokens

TEST(ChunkMerger, EmptyRunsLeaveTheOtherUnchanged) {
    const ChunkMerger merger;
    const TokenRun tokens = run({{5, 10}, {6, 12}}, L);
    EXPECT_EQ(merger.mergeChunks({}, tokens), tokens);
    EXPECT_EQ(merger.mergeChunks(tokens, {}), tokens);
    EXPECT_TRUE(merger.mergeChunks({}, {}).empty());
}

TEST(ChunkMerger, RunsThatDoNotMeetAreConcatenated) {
    const ChunkMerger merger;
    // The left run ends (frame 20 + one frame) exactly where the right run starts.
    const TokenRun left = run({{1, 10}, {2, 20}}, L);
    const TokenRun right = run({{3, 21}, {4, 30}}, R);
    TokenRun expected = left;
    expected.insert(expected.end(), right.begin(), right.end());
    EXPECT_EQ(merger.mergeChunks(left, right), expected);
}

TEST(ChunkMerger, AWordHeardOnBothSidesOfTheSeamIsKeptOnce) {
    // A word that begins just before the later chunk's first decoded frame: the earlier chunk
    // places it where it begins, the later one on the first frame it decodes. The runs then
    // do not overlap in time, yet their last and first tokens are the same word.
    struct Row {
        const char* name;
        TokenRun left, right;
        TokenRun merged;
    };
    const std::vector<Row> rows{
        {"on touching frames", run({{1, 100}, {7, 160}}, L), run({{7, 161}, {8, 190}}, R),
         {{1, 100, L}, {7, 160, L}, {8, 190, R}}},
        {"a few frames apart", run({{1, 100}, {7, 160}}, L), run({{7, 165}, {8, 190}}, R),
         {{1, 100, L}, {7, 160, L}, {8, 190, R}}},
        {"only the one repeated token goes", run({{7, 160}}, L), run({{7, 161}, {7, 175}}, R),
         {{7, 160, L}, {7, 175, R}}},
        // Starts a whole matching tolerance (1 s) apart are two words, as everywhere else.
        {"a repetition a second later stays", run({{1, 100}, {7, 160}}, L), run({{7, 173}, {8, 190}}, R),
         {{1, 100, L}, {7, 160, L}, {7, 173, R}, {8, 190, R}}},
        {"different words on touching frames stay", run({{1, 100}, {7, 160}}, L), run({{6, 161}}, R),
         {{1, 100, L}, {7, 160, L}, {6, 161, R}}},
    };
    const ChunkMerger merger;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(merger.mergeChunks(row.left, row.right), row.merged);
    }
}

TEST(ChunkMerger, SameTokensInBothOverlapsAreKeptOnceFromTheLeft) {
    const ChunkMerger merger;
    // Overlap regions: left tokens ending after 16.08 - 2 s (frame > 175), right tokens
    // starting before 16.56 + 2 s (frame < 232). Each holds 11, 12, 13, 14 only.
    const TokenRun left = run({{1, 100}, {2, 150}, {11, 200}, {12, 202}, {13, 204}, {14, 206}}, L);
    const TokenRun right = run({{11, 201}, {12, 203}, {13, 205}, {14, 207}, {3, 240}, {4, 260}}, R);
    const TokenRun merged = merger.mergeChunks(left, right);
    EXPECT_EQ(merged, (TokenRun{{1, 100, L}, {2, 150, L}, {11, 200, L}, {12, 202, L}, {13, 204, L}, {14, 206, L},
                                {3, 240, R}, {4, 260, R}}));
}

TEST(ChunkMerger, TheLongerGapBetweenMatchesWinsAndTiesKeepTheLeft) {
    struct Row {
        const char* name;
        TokenRun left, right;
        std::vector<TokenPair> matches;
        TokenRun merged;
    };
    // The regions span the whole runs, so region and run indices agree.
    const std::vector<Row> rows{
        {"gaps of two and two keep the left", run({{10, 100}, {21, 101}, {22, 102}, {11, 103}, {12, 104}}, L),
         run({{10, 100}, {31, 101}, {32, 102}, {11, 103}, {12, 104}, {40, 140}}, R),
         {{0, 0}, {3, 3}},
         {{10, 100, L}, {21, 101, L}, {22, 102, L}, {11, 103, L}, {12, 104, R}, {40, 140, R}}},
        {"a right gap of three replaces a left gap of two",
         run({{10, 100}, {21, 101}, {22, 102}, {11, 104}, {12, 105}}, L),
         run({{10, 100}, {31, 101}, {32, 102}, {33, 103}, {11, 104}, {12, 105}, {40, 140}}, R),
         {{0, 0}, {3, 4}},
         {{10, 100, L}, {31, 101, R}, {32, 102, R}, {33, 103, R}, {11, 104, L}, {12, 105, R}, {40, 140, R}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto regionOf = [&](const TokenRun& tokens) {
            std::vector<IndexedToken> out;
            for (std::size_t i = 0; i < tokens.size(); ++i) {
                const double start = tokens[i].timestamp * 0.08;
                out.push_back({int(i), tokens[i], start, start + 0.08});
            }
            return out;
        };
        EXPECT_EQ(ChunkMerger::mergeUsingMatches(row.matches, regionOf(row.left), regionOf(row.right), row.left,
                                                 row.right),
                  row.merged);
    }
}

TEST(ChunkMerger, FewContiguousMatchesFallBackToTheCommonSubsequence) {
    const ChunkMerger merger;
    // Matches alternate with mismatches: the longest contiguous run has one pair, below half
    // of the six overlap tokens, so the subsequence's three pairs decide.
    const TokenRun left = run({{1, 50}, {10, 100}, {91, 101}, {11, 102}, {92, 103}, {12, 104}, {93, 105}}, L);
    const TokenRun right = run({{10, 100}, {81, 101}, {11, 102}, {82, 103}, {12, 104}, {83, 105}, {5, 140}}, R);
    const TokenRun merged = merger.mergeChunks(left, right);
    EXPECT_EQ(ids(merged), (std::vector<int>{1, 10, 91, 11, 92, 12, 83, 5}));
}

TEST(ChunkMerger, NoMatchesCutAtTheMidpoint) {
    const ChunkMerger merger;
    // Left end = frame 106, right start = frame 100: midpoint frame 103.
    const TokenRun left = run({{1, 50}, {2, 101}, {3, 102}, {4, 103}, {5, 104}, {6, 105}}, L);
    const TokenRun right = run({{7, 100}, {8, 102}, {9, 103}, {10, 104}, {11, 140}}, R);
    EXPECT_EQ(ids(merger.mergeChunks(left, right)), (std::vector<int>{1, 2, 3, 4, 9, 10, 11}));
}

TEST(ChunkMerger, MidpointCutKeepsATokenAtTheMidpointOnce) {
    struct Row {
        const char* name;
        TokenRun left, right;
        TokenRun merged;
    };
    // The left run has a single token in the overlap, which forces the midpoint cut. Its end
    // and the right run's start put the midpoint exactly on frame 102 in every row.
    const std::vector<Row> rows{
        {"the same token at the midpoint in both runs", run({{1, 50}, {3, 102}}, L),
         run({{5, 101}, {3, 102}, {9, 150}}, R), {{1, 50, L}, {3, 102, L}, {9, 150, R}}},
        {"only the right run has a token at the midpoint", run({{1, 50}, {4, 103}}, L),
         run({{5, 100}, {3, 102}, {9, 150}}, R), {{1, 50, L}, {3, 102, R}, {9, 150, R}}},
        {"only the left run has a token at the midpoint", run({{1, 50}, {3, 102}}, L),
         run({{5, 101}, {9, 150}}, R), {{1, 50, L}, {3, 102, L}, {9, 150, R}}},
        {"different tokens at the midpoint are both kept", run({{1, 50}, {3, 102}}, L),
         run({{5, 101}, {6, 102}, {9, 150}}, R), {{1, 50, L}, {3, 102, L}, {6, 102, R}, {9, 150, R}}},
        {"one left twin drops one right token", run({{1, 50}, {3, 102}}, L),
         run({{5, 101}, {3, 102}, {3, 102}, {9, 150}}, R), {{1, 50, L}, {3, 102, L}, {3, 102, R}, {9, 150, R}}},
    };
    const ChunkMerger merger;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(merger.mergeChunks(row.left, row.right), row.merged);
    }
}

TEST(ChunkMerger, AMidpointBetweenFramesSplitsCleanly) {
    const ChunkMerger merger;
    // Left end = frame 104, right start = frame 101: the midpoint is frame 102.5, and the
    // single right token of the overlap forces the cut.
    const TokenRun left = run({{1, 90}, {2, 102}, {3, 103}}, L);
    const TokenRun right = run({{7, 101}, {9, 150}}, R);
    EXPECT_EQ(ids(merger.mergeChunks(left, right)), (std::vector<int>{1, 2, 9}));
}

TEST(ChunkMerger, ContiguousPairsPreferTheLongestThenTheFirstFound) {
    struct Row {
        const char* name;
        std::vector<IndexedToken> left, right;
        std::vector<TokenPair> pairs;
    };
    const std::vector<Row> rows{
        {"nothing matches", region({{1, 0.0}, {2, 0.1}}), region({{3, 0.0}, {4, 0.1}}), {}},
        {"a longer run later wins", region({{1, 0.0}, {9, 0.1}, {2, 0.2}, {3, 0.3}, {4, 0.4}}),
         region({{1, 0.0}, {2, 0.2}, {3, 0.3}, {4, 0.4}}), {{2, 1}, {3, 2}, {4, 3}}},
        {"equal runs: the smallest left index wins", region({{1, 0.0}, {2, 0.1}, {1, 0.2}, {2, 0.3}}),
         region({{1, 0.2}, {2, 0.3}}), {{0, 0}, {1, 1}}},
        {"equal runs from one left index: the smallest right index wins", region({{1, 0.0}, {2, 0.1}}),
         region({{1, 0.1}, {2, 0.2}, {1, 0.3}, {2, 0.4}}), {{0, 0}, {1, 1}}},
        {"starts a whole tolerance apart do not match", region({{1, 0.0}, {2, 0.5}}), region({{1, 1.0}, {2, 1.5}}),
         {}},
        {"starts just inside the tolerance match", region({{1, 0.0}, {2, 0.5}}), region({{1, 0.96}, {2, 1.46}}),
         {{0, 0}, {1, 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ChunkMerger::findBestContiguousPairs(row.left, row.right, 1.0), row.pairs);
    }
}

TEST(ChunkMerger, CommonSubsequencePairsAreInIncreasingOrder) {
    struct Row {
        const char* name;
        std::vector<IndexedToken> left, right;
        std::vector<TokenPair> pairs;
    };
    const std::vector<Row> rows{
        {"nothing matches", region({{1, 0.0}, {2, 0.1}}), region({{3, 0.0}, {4, 0.1}}), {}},
        {"matches around insertions", region({{1, 0.0}, {7, 0.1}, {2, 0.2}, {3, 0.3}}),
         region({{1, 0.0}, {2, 0.2}, {8, 0.25}, {3, 0.3}}), {{0, 0}, {2, 1}, {3, 3}}},
        {"ids out of tolerance are skipped", region({{1, 0.0}, {2, 0.1}, {3, 0.2}}),
         region({{1, 0.0}, {2, 1.5}, {3, 0.2}}), {{0, 0}, {2, 2}}},
        {"crossing matches keep the later ones", region({{1, 0.0}, {2, 0.1}}), region({{2, 0.1}, {1, 0.2}}),
         {{1, 0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ChunkMerger::findLongestCommonSubsequencePairs(row.left, row.right, 1.0), row.pairs);
    }
}

TEST(ChunkMerger, MergeUsingMatchesTranslatesRegionIndicesIntoTheRuns) {
    // Overlap regions start at run index 2 (left) and 0 (right).
    const TokenRun left = run({{1, 10}, {2, 20}, {3, 30}, {4, 31}, {5, 32}, {6, 33}}, L);
    const TokenRun right = run({{3, 30}, {5, 32}, {6, 33}, {7, 40}}, R);
    const auto overlapLeft = region({{3, 2.4}, {4, 2.48}, {5, 2.56}, {6, 2.64}}, 2);
    const auto overlapRight = region({{3, 2.4}, {5, 2.56}, {6, 2.64}}, 0);
    const TokenRun merged =
        ChunkMerger::mergeUsingMatches({{0, 0}, {2, 1}, {3, 2}}, overlapLeft, overlapRight, left, right);
    EXPECT_EQ(merged, (TokenRun{{1, 10, L}, {2, 20, L}, {3, 30, L}, {4, 31, L}, {5, 32, L}, {6, 33, L}, {7, 40, R}}));
}

TEST(ChunkMerger, FoldingManyChunksKeepsEveryWordOnce) {
    // A word every 10 frames over 100 s, heard by chunks of 186 frames every 161 frames;
    // each chunk reports the words it covers with a one-frame jitter in the odd chunks.
    const ChunkMerger merger;
    TokenRun merged;
    for (int chunk = 0; chunk * 161 < 1250; ++chunk) {
        TokenRun tokens;
        for (int frame = chunk * 161; frame < chunk * 161 + 186 && frame < 1250; ++frame) {
            if (frame % 10 == 0) tokens.push_back({frame / 10, frame + (chunk % 2), 0.5f});
        }
        merged = merger.mergeChunks(std::move(merged), tokens);
    }
    std::vector<int> expected;
    for (int word = 0; word < 125; ++word) expected.push_back(word);
    EXPECT_EQ(ids(merged), expected);
}

}  // namespace
