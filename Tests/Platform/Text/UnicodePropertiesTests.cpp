/*
 * Checks single code point predicates against a table of characters for which related properties
 * differ, then decoding from UTF-8, encoding back to it and canonical composition.
 */
#include <gtest/gtest.h>

#include "Platform/Text/UnicodeProperties.hpp"

namespace {

TEST(UnicodeProperties, ClassifiesCodePoints) {
    struct Case {
        char32_t c;
        // Rows fill these flags by position, so a flag added or moved here has to change in every
        // row too.
        bool alphabetic, whiteSpace, emoji, emojiPresentation, numeric, decimal, letterOrMark, combining;
    };
    // "5" and "#" count as emoji because they can begin keycap sequences, yet they are shown as
    // text by default. One half is numeric without being a decimal digit, and the Roman numeral is
    // alphabetic without being a letter or mark.
    const Case cases[] = {
        {U'a', true, false, false, false, false, false, true, false},
        {U'5', false, false, true, false, true, true, false, false},
        {U'#', false, false, true, false, false, false, false, false},
        {U' ', false, true, false, false, false, false, false, false},
        {U'\u0085', false, true, false, false, false, false, false, false},
        {U'\u2028', false, true, false, false, false, false, false, false},
        {U'\u00BD', false, false, false, false, true, false, false, false},  // one half
        {U'\u2166', true, false, false, false, true, false, false, false},   // Roman numeral seven
        {U'\u0663', false, false, false, false, true, true, false, false},   // Arabic-Indic three
        {U'\u0301', false, false, false, false, false, false, true, true},   // combining acute
        {U'\U0001F600', false, false, true, true, false, false, false, false},
        {U'!', false, false, false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        // The cast makes a failure name the code point as a decimal number, 1635 for U+0663.
        SCOPED_TRACE(static_cast<uint32_t>(c.c));
        EXPECT_EQ(text::isAlphabetic(c.c), c.alphabetic);
        EXPECT_EQ(text::isWhiteSpace(c.c), c.whiteSpace);
        EXPECT_EQ(text::isEmoji(c.c), c.emoji);
        EXPECT_EQ(text::isEmojiPresentation(c.c), c.emojiPresentation);
        EXPECT_EQ(text::hasNumericType(c.c), c.numeric);
        EXPECT_EQ(text::isDecimalDigit(c.c), c.decimal);
        EXPECT_EQ(text::isLetterOrMark(c.c), c.letterOrMark);
        EXPECT_EQ(text::isCombiningMark(c.c), c.combining);
    }
    EXPECT_EQ(text::decimalDigitValue(U'\u0663'), 3);
    // Zero is a real digit value, so -1 marks a character that is no digit.
    EXPECT_EQ(text::decimalDigitValue(U'x'), -1);
}

TEST(UnicodeProperties, DecodesAndComposes) {
    EXPECT_EQ(text::codePoints("a\u00e9\U0001F600"), (std::vector<char32_t>{U'a', U'\u00e9', U'\U0001F600'}));
    EXPECT_EQ(text::codePoints("a\xff"), (std::vector<char32_t>{U'a', U'\uFFFD'}));
    // These take one, two, three and four bytes in UTF-8, so every encoded length makes the round
    // trip.
    for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) EXPECT_EQ(text::codePoints(text::utf8Of(c)).at(0), c);
    EXPECT_EQ(text::canonicalComposition("e\u0301"), "\u00e9");
    EXPECT_EQ(text::canonicalComposition("\u212B"), "\u00C5");  // angstrom sign
}

}  // namespace
