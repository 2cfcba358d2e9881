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

}  // namespace
