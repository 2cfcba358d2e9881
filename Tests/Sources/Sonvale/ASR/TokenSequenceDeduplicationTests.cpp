/*
 * Pins down how removeDuplicateTokenSequence cuts from the beginning of the current tokens what
 * repeats the previous ones. A table of cases runs through one loop that compares both the
 * remaining tokens and the removed count, and separate tests probe the limits of the shifted
 * search and the debug messages. The rules apply in order: a repeated boundary token goes first,
 * then an exact suffix-prefix overlap is sought, and a shifted match counts only when there is no
 * exact one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform/Log/OsLog.hpp"
#include "Sonvale/ASR/TokenSequenceDeduplication.hpp"

namespace {

using sonvale::AppLogger;
using sonvale::removeDuplicateTokenSequence;

// Consecutive ids from first, so range(100, 3) gives 100, 101, 102. The tests start them at 100 or
// 200 to keep filler from matching the small ids under test.
std::vector<int> range(int first, int count) {
    std::vector<int> out;
    for (int i = 0; i < count; ++i) out.push_back(first + i);
    return out;
}

std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(TokenSequenceDeduplication, RemovesTheRepeatedBeginningByItsThreeRules) {
    struct Row {
        const char* name;
        std::vector<int> previous, current;
        int maxOverlap;
        std::vector<int> deduped;
        // Counts whatever is cut from the front, including a boundary token and tokens ahead of a
        // shifted match, so it equals current.size() minus deduped.size().
        int removed;
    };
    // Removal adds up over the rules. For {3, 4, 7883} and {7883, 4, 7883, 9} the repeated 7883
    // goes first, then the suffix [4, 7883] matches what is left, giving 1 + 2 = 3. A shifted
    // match also takes what precedes it: in {9, 3, 4, 8} the pair [3, 4] starts at 1, so 1 + 2 = 3
    // tokens go, the unmatched 9 among them.
    const std::vector<Row> rows{
        // Boundary token.
        {"a repeated boundary token is dropped", {5, 9, 7883}, {7883, 12, 13}, 12, {12, 13}, 1},
        {"each boundary id counts", {5, 9, 7952}, {7952, 12, 13}, 12, {12, 13}, 1},
        {"the third boundary id", {5, 9, 7948}, {7948, 12}, 12, {12}, 1},
        {"other repeated ids are not boundary tokens", {5, 9, 100}, {100, 12, 13}, 12, {100, 12, 13}, 0},
        {"a boundary id that does not repeat stays", {5, 9, 7952}, {7883, 12, 13}, 12, {7883, 12, 13}, 0},
        {"a boundary token with one previous token", {7883}, {7883, 12, 13}, 12, {12, 13}, 1},
        // Exact suffix-prefix overlap.
        {"exact overlap of two", {1, 40, 41, 42}, {41, 42, 50}, 12, {50}, 2},
        {"the longest exact overlap wins", {7, 8, 7, 8}, {7, 8, 7, 8, 9}, 12, {9}, 4},
        {"exact overlap after a boundary token", {3, 4, 7883}, {7883, 4, 7883, 9}, 12, {9}, 3},
        {"exact overlap is preferred to a longer shifted one", {1, 2, 3, 4, 5, 6, 8, 9}, {8, 9, 1, 2, 3, 4}, 12,
         {1, 2, 3, 4}, 2},
        // Shifted overlap.
        {"shifted match of two at current start one", {1, 2, 3, 4, 5, 6}, {9, 3, 4, 8}, 12, {8}, 3},
        {"shifted search prefers earlier previous starts", {1, 2, 3, 4, 9, 9, 9}, {7, 3, 4, 1, 2, 5}, 12, {5}, 5},
        {"shifted match after a boundary token", {1, 3, 4, 7952}, {7952, 3, 4, 9}, 12, {9}, 3},
        {"maxOverlap bounds the searched lengths", {1, 2, 3, 4, 5}, {3, 4, 5, 9}, 2, {5, 9}, 2},
        // Nothing to search.
        {"one previous token", {41}, {41, 42}, 12, {41, 42}, 0},
        {"one current token", {40, 41}, {41}, 12, {41}, 0},
        {"maxOverlap below two", {40, 41}, {40, 41}, 1, {40, 41}, 0},
        {"no previous tokens", {}, {1, 2}, 12, {1, 2}, 0},
        {"no current tokens", {1, 2}, {}, 12, {}, 0},
        {"nothing shared", {1, 2, 3}, {4, 5, 6}, 12, {4, 5, 6}, 0},
    };
    const AppLogger logger("ASR");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The boundary search of 20 is longer than any row's current tokens, and no row has more
        // than 15 previous ones, so maxOverlap is the only search limit the rows exercise.
        const auto result = removeDuplicateTokenSequence(row.previous, row.current, row.maxOverlap, 20, logger);
        EXPECT_EQ(result.deduped, row.deduped);
        EXPECT_EQ(result.removedCount, row.removed);
    }
}

TEST(TokenSequenceDeduplication, ShiftedSearchLooksOnlyAtTheLastFifteenAndTheBoundaryRange) {
    const AppLogger logger("ASR");
    // [7, 8] sits just before the last 15 previous tokens: not found.
    const std::vector<int> previous = concat({7, 8}, range(100, 15));
    auto result = removeDuplicateTokenSequence(previous, {1, 7, 8, 2}, 12, 20, logger);
    EXPECT_EQ(result.removedCount, 0);
    // With two tokens fewer after it, it is among them.
    result = removeDuplicateTokenSequence(concat({7, 8}, range(100, 13)), {1, 7, 8, 2}, 12, 20, logger);
    // The match starts at current position 1 and is two long, so the leading 1 goes with it: 1 + 2
    // = 3.
    EXPECT_EQ(result.removedCount, 3);

    // A match starting at current position 20 lies outside the default boundary search of
    // 20; one starting at 19 is inside, and a wider search reaches 20.
    const std::vector<int> shortPrevious{1, 2, 3, 4, 5, 6};
    // Twenty filler ids, 200 to 219, put [3, 4] at position 20. The bound is exclusive: a search
    // of 20 covers starts 0 to 19, and one of 21 finds the pair and removes 20 + 2 = 22.
    const std::vector<int> at20 = concat(range(200, 20), {3, 4, 9});
    const std::vector<int> at19 = concat(range(200, 19), {3, 4, 9});
    EXPECT_EQ(removeDuplicateTokenSequence(shortPrevious, at20, 12, 20, logger).removedCount, 0);
    EXPECT_EQ(removeDuplicateTokenSequence(shortPrevious, at19, 12, 20, logger).removedCount, 21);
    const auto wide = removeDuplicateTokenSequence(shortPrevious, at20, 12, 21, logger);
    EXPECT_EQ(wide.removedCount, 22);
    EXPECT_EQ(wide.deduped, (std::vector<int>{9}));
}

TEST(TokenSequenceDeduplication, MatchesAreLoggedAtDebug) {
    auto sink = std::make_shared<oslog::CapturingSink>();
    oslog::setSink(sink);
    const AppLogger logger("ASR");
    removeDuplicateTokenSequence({1, 40, 41, 42}, {41, 42, 50}, 12, 20, logger);
    removeDuplicateTokenSequence({1, 2, 3, 4, 5, 6}, {9, 3, 4, 8}, 12, 20, logger);
    // Nothing is shared here, so this call must add no message to the two expected below.
    removeDuplicateTokenSequence({1, 2, 3}, {4, 5, 6}, 12, 20, logger);
    // The sink is global to the process, so it is taken out before the checks; the local pointer
    // keeps its records readable.
    oslog::setSink(nullptr);

    std::vector<std::string> messages;
    for (const oslog::Record& record : sink->records()) {
        if (record.category != "ASR") continue;
        EXPECT_EQ(record.type, oslog::LogType::debug);
        messages.push_back(record.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Found exact suffix-prefix overlap of length 2: [41, 42]",
                            "Found duplicate sequence length=2 at currStart=1: [3, 4] (boundarySearch=20)",
                        }));
}

}  // namespace
