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

}  // namespace
