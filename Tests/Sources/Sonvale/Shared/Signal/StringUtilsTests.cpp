/*
 * Checks edit distance over strings and over vectors of comparable elements. Strings are measured
 * in characters as a reader sees them, not in bytes or code points, while vectors are compared
 * element by element. Worked examples fix the rules, and random pairs are then checked against a
 * plain full-table computation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "Sonvale/Shared/Signal/StringUtils.hpp"

namespace {

using sonvale::StringUtils;

TEST(StringUtils, LevenshteinDistanceOverCharacters) {
    struct Case {
        const char* a;
        const char* b;
        int distance;
    };
    // An empty side costs the length of the other. "kitten" becomes "sitting" in 3 steps: k to s,
    // e to i, and an added g. An emoji with a skin tone is one character, so dropping the tone is
    // one substitution, and two flags of two code points each are 1 apart, not 2.
    for (const auto& c : {Case{"saturday", "sunday", 3}, Case{"", "abc", 3}, Case{"abc", "", 3}, Case{"", "", 0},
                          Case{"kitten", "sitting", 3}, Case{"flaw", "lawn", 2},
                          // One character however it is spelled in code points.
                          Case{"caf\u00e9", "cafe\u0301", 0}, Case{"cafe\u0301", "cafe", 1},
                          Case{"\U0001F44D\U0001F3FD", "\U0001F44D", 1}, Case{"\U0001F1E9\U0001F1EA", "\U0001F1EB\U0001F1F7", 1},
                          // A carriage return and line feed are one character, in ASCII too.
                          Case{"a\r\nb", "a\nb", 1}, Case{"a\r\nb", "ab", 1}, Case{"cafe", "caf\u00e9", 1}}) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(StringUtils::levenshteinDistance(c.a, c.b), c.distance);
    }
}

TEST(StringUtils, LevenshteinDistanceOverAnyElements) {
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1);
    // Whole words are the elements here: "york" is replaced by "work" and "city" is added, which
    // makes 2 however many letters differ.
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<std::string>{"new", "york"},
                                               std::vector<std::string>{"new", "work", "city"}),
              2);
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{}, std::vector<int>{4, 5}), 2);
}

// The distance keeps two rows of the table, over the shorter side: checked against the whole
// table on random pairs of every length order, each pair both ways round.
TEST(StringUtils, LevenshteinDistanceMatchesTheWholeTableEitherWayRound) {
    const auto wholeTable = [](const std::vector<int>& a, const std::vector<int>& b) {
        std::vector<std::vector<int>> d(a.size() + 1, std::vector<int>(b.size() + 1));
        // Reducing a prefix to nothing takes one deletion per element; the first row is the mirror
        // case, with insertions.
        for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<int>(i);
        for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<int>(j);
        // Cell (i, j) is the distance between the first i elements of a and the first j of b. It
        // takes the cheapest of a deletion, an insertion and a substitution, which is free when
        // the elements match, so the row above and the cell to the left must already be filled.
        for (std::size_t i = 1; i <= a.size(); ++i)
            for (std::size_t j = 1; j <= b.size(); ++j)
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        return d[a.size()][b.size()];
    };
    // The seed is fixed and the standard defines this generator's output, so a failing pair comes
    // back on the next run.
    std::mt19937 random(11);
    const auto sequence = [&random] {
        // Lengths run from 0 to 12 and values from 0 to 2. So few values make matches frequent,
        // and empty sequences can occur too.
        std::vector<int> elements(random() % 13);
        for (int& element : elements) element = static_cast<int>(random() % 3);
        return elements;
    };
    for (int pair = 0; pair < 500; ++pair) {
        const auto a = sequence();
        const auto b = sequence();
        const int expected = wholeTable(a, b);
        EXPECT_EQ(StringUtils::levenshteinDistance(a, b), expected);
        EXPECT_EQ(StringUtils::levenshteinDistance(b, a), expected);
    }
}

}  // namespace
