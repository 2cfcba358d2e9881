#include <gtest/gtest.h>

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
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<std::string>{"new", "york"},
                                               std::vector<std::string>{"new", "work", "city"}),
              2);
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{}, std::vector<int>{4, 5}), 2);
}

}  // namespace
