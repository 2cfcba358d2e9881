#include <gtest/gtest.h>

#include "Platform/Text/Utf16.hpp"

namespace {

TEST(Utf16, RoundTripsEveryPlane) {
    const std::string input = "aé€😀\n日本";
    const std::u16string wide = text::toUtf16(input);
    EXPECT_EQ(wide, u"aé€😀\n日本");
    EXPECT_EQ(wide.size(), 8u);  // the emoji takes a surrogate pair
    EXPECT_EQ(text::toUtf8(wide), input);
    EXPECT_EQ(text::toUtf16(""), u"");
    EXPECT_EQ(text::toUtf8(u""), "");
}

TEST(Utf16, MalformedInputBecomesReplacementCharacters) {
    EXPECT_EQ(text::toUtf16("a\xff" "b"), u"a\uFFFDb");
    EXPECT_EQ(text::toUtf16("\xc3"), u"\uFFFD");
    const char16_t lone[] = {u'x', char16_t(0xD800), u'y', 0};
    EXPECT_EQ(text::toUtf8(lone), "x\xEF\xBF\xBDy");
}

// The repaired text is what `toUtf16` reads, byte for byte, so offsets into that reading fit
// it; well-formed text comes back unchanged.
TEST(Utf16, WellFormedTextIsTheTextAsRead) {
    const struct {
        const char* name;
        std::string input;
        std::string expected;
    } cases[] = {
        {"well-formed", "aé€😀", "aé€😀"},
        {"empty", "", ""},
        {"stray byte", "a\xff" "b", "a\xEF\xBF\xBD" "b"},
        {"truncated sequence at the end", "x\xe2\x82", "x\xEF\xBF\xBD"},
        {"encoded surrogate", "\xed\xa0\x80z", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string repaired = text::wellFormedUtf8(c.input);
        EXPECT_EQ(repaired, c.expected);
        EXPECT_EQ(repaired, text::toUtf8(text::toUtf16(c.input)));
    }
}

// Walking UTF-16 forwards and backwards by code points: a whole pair is one step of two
// units, and an unpaired surrogate is a step of its own.
TEST(Utf16, CodePointsAreSteppedOverWholeInEitherDirection) {
    const struct {
        const char* name;
        std::u16string text;
        std::size_t index;
        char32_t codePoint;
        std::size_t length;
    } forwards[] = {
        {"a letter", u"a\u00E9", 1, 0xE9, 1},
        {"a pair", u"x\U0001F600y", 1, 0x1F600, 2},
        {"a lead at the end", std::u16string(u"a") + char16_t(0xD83D), 1, 0xD83D, 1},
        {"a lead before a letter", std::u16string(1, char16_t(0xD83D)) + u"b", 0, 0xD83D, 1},
        {"a lone trail", std::u16string(1, char16_t(0xDE00)), 0, 0xDE00, 1},
    };
    for (const auto& c : forwards) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::codePointAt(c.text, c.index), std::make_pair(c.codePoint, c.length));
    }
    const std::u16string text = u"a\U0001F600";
    EXPECT_EQ(text::codePointLengthBefore(text, 3), 2u);
    EXPECT_EQ(text::codePointLengthBefore(text, 1), 1u);
    EXPECT_EQ(text::codePointLengthBefore(std::u16string(1, char16_t(0xDE00)), 1), 1u);
}

}  // namespace
