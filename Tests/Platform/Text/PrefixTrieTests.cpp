#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Text/PrefixTrie.hpp"

namespace {

using text::PrefixTrie;

TEST(PrefixTrie, FindsEachKeyAndNothingElse) {
    const PrefixTrie trie({{"ab", 1}, {"a", 2}, {"abc", 3}, {"b", 4}, {"ab", 5},  // "ab" twice: the later value
                           {std::string("\0z", 2), 6}, {"\xFF\xFF", 7}, {"", 8}, {"\xE2\x96\x81x", 9}});
    const struct {
        std::string key;
        int value;
    } cases[] = {
        {"a", 2}, {"ab", 5}, {"abc", 3}, {"b", 4}, {std::string("\0z", 2), 6}, {"\xFF\xFF", 7}, {"", 8},
        {"\xE2\x96\x81x", 9},
        {"abcd", -1}, {"c", -1}, {"\xFF", -1}, {std::string(1, '\0'), -1}, {"\xE2\x96\x81", -1},  // only prefixes, or absent
        {"z", -1}, {"ba", -1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testing::PrintToString(testCase.key));
        EXPECT_EQ(trie.find(testCase.key), testCase.value);
    }
    EXPECT_EQ(PrefixTrie().find(""), -1);
    EXPECT_EQ(PrefixTrie().find("a"), -1);
}

TEST(PrefixTrie, AWalkMeetsEveryKeyAlongTheTextAndStopsWhereNoneGoesOn) {
    const PrefixTrie trie({{"t", 0}, {"th", 1}, {"the", 2}, {"then", 3}, {"x", 4}});
    const std::string text = "thereby";
    std::vector<std::pair<std::size_t, int>> met;  // (length, value)
    PrefixTrie::Node node = PrefixTrie::root;
    std::size_t length = 0;
    while (length < text.size() && trie.step(node, static_cast<unsigned char>(text[length]))) {
        ++length;
        if (trie.value(node) >= 0) met.emplace_back(length, trie.value(node));
    }
    EXPECT_EQ(met, (std::vector<std::pair<std::size_t, int>>{{1, 0}, {2, 1}, {3, 2}}));
    EXPECT_EQ(length, 3u);  // no key goes on with "r"
    // A failed step leaves the walk where it was.
    const PrefixTrie::Node before = node;
    EXPECT_FALSE(trie.step(node, 'r'));
    EXPECT_EQ(node, before);
    EXPECT_TRUE(trie.step(node, 'n'));
    EXPECT_EQ(trie.value(node), 3);
    // From a key with no longer key, and from a tree without keys, no byte leads on.
    for (unsigned byte = 0; byte < 256; ++byte) {
        PrefixTrie::Node end = node;
        EXPECT_FALSE(trie.step(end, static_cast<unsigned char>(byte)));
        PrefixTrie::Node empty = PrefixTrie::root;
        EXPECT_FALSE(PrefixTrie().step(empty, static_cast<unsigned char>(byte)));
    }
}

TEST(PrefixTrie, AgreesWithAMapOnManyKeysOfEveryByte) {
    // Keys drawn from all 256 byte values and from a small alphabet (long shared prefixes), as
    // a vocabulary of thousands of pieces has; some drawn twice.
    std::uint32_t state = 7;
    auto next = [&state](std::uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    };
    std::vector<std::pair<std::string, int>> entries;
    std::map<std::string, int> expected;
    for (int value = 0; value < 5000; ++value) {
        std::string key;
        const bool wide = next(2) == 0;
        for (std::uint32_t length = 1 + next(8); length > 0; --length)
            key += static_cast<char>(wide ? next(256) : 'a' + next(4));
        entries.emplace_back(key, value);
        expected[key] = value;
    }
    const PrefixTrie trie(entries);
    for (const auto& [key, value] : expected) {
        ASSERT_EQ(trie.find(key), value) << testing::PrintToString(key);
        ASSERT_EQ(trie.find(key + '\x01'), expected.count(key + '\x01') ? expected.at(key + '\x01') : -1);
    }
}

}  // namespace
