#include <gtest/gtest.h>

#include "Platform/Text/Graphemes.hpp"

namespace {

using text::Graphemes;

TEST(Graphemes, SplitsIntoUserPerceivedCharacters) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> characters;
    };
    const Case cases[] = {
        {"empty", "", {}},
        {"ascii", "abc", {"a", "b", "c"}},
        {"combining accent", "e\u0301t\u00e9", {"e\u0301", "t", "\u00e9"}},
        {"emoji with skin tone", "a\U0001F44D\U0001F3FDb", {"a", "\U0001F44D\U0001F3FD", "b"}},
        {"flag", "\U0001F1E9\U0001F1EA!", {"\U0001F1E9\U0001F1EA", "!"}},
        {"family sequence", "\U0001F468\u200D\U0001F469\u200D\U0001F467", {"\U0001F468\u200D\U0001F469\u200D\U0001F467"}},
        {"CR LF", "a\r\nb", {"a", "\r\n", "b"}},
        {"hangul jamo", "\u1100\u1161\u11A8", {"\u1100\u1161\u11A8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Graphemes::split(c.text), c.characters);
        EXPECT_EQ(Graphemes::count(c.text), c.characters.size());
    }
}

TEST(Graphemes, CanonicalCharactersMakeEquivalentSpellingsEqual) {
    EXPECT_NE(Graphemes::split("caf\u00e9"), Graphemes::split("cafe\u0301"));
    EXPECT_EQ(Graphemes::canonicalCharacters("caf\u00e9"), Graphemes::canonicalCharacters("cafe\u0301"));
    // Combining marks in either order of the same class are equivalent; in different classes too.
    EXPECT_EQ(Graphemes::canonicalCharacters("q\u0323\u0307"), Graphemes::canonicalCharacters("q\u0307\u0323"));
    // Compatibility forms are not canonical equivalents.
    EXPECT_NE(Graphemes::canonicalCharacters("\uFB01"), Graphemes::canonicalCharacters("fi"));
}

TEST(Graphemes, InvalidUtf8BecomesReplacementCharacters) {
    EXPECT_EQ(Graphemes::split("a\xFF" "b"), (std::vector<std::string>{"a", "\uFFFD", "b"}));
}

}  // namespace
