/*
 * Checks which code points the ready-made and custom character sets hold, and how trimming strips
 * a set's members from both ends of UTF-8 and UTF-16 text. Membership is decided per code point,
 * so a surrogate pair counts as one member and its halves as none. The trimming table keeps
 * pointers to the ready-made sets, so their accessors must return references to objects that
 * outlive the table.
 */
#include <gtest/gtest.h>

#include "Platform/Text/CharacterSet.hpp"
#include "Platform/Text/Utf16.hpp"

namespace {

using text::CharacterSet;

// The two classes do not overlap: tab goes with the spaces, while vertical tab and form feed go
// with the line breaks. U+200B is in neither, although it is called a zero width space.
TEST(CharacterSet, WhitespaceClassesSeparateSpacesFromLineBreaks) {
    struct Case {
        char32_t codePoint;
        bool whitespace;
        bool newline;
    };
    const Case cases[] = {
        {U' ', true, false},     {U'\t', true, false},    {U'\u00A0', true, false}, {U'\u2003', true, false},
        {U'\u3000', true, false}, {U'\n', false, true},   {U'\r', false, true},     {U'\v', false, true},
        {U'\f', false, true},    {U'\u0085', false, true}, {U'\u2028', false, true}, {U'\u2029', false, true},
        {U'a', false, false},    {U'_', false, false},    {U'\u200B', false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CharacterSet::whitespaces().contains(c.codePoint), c.whitespace) << unsigned(c.codePoint);
        EXPECT_EQ(CharacterSet::newlines().contains(c.codePoint), c.newline) << unsigned(c.codePoint);
        // The combined set must be exactly the union of the other two.
        EXPECT_EQ(CharacterSet::whitespacesAndNewlines().contains(c.codePoint), c.whitespace || c.newline)
            << unsigned(c.codePoint);
    }
    // 0x110000 is one past the last Unicode code point; asking about it must give false.
    EXPECT_FALSE(CharacterSet::whitespaces().contains(0x110000));
}

TEST(CharacterSet, TrimsOnlyTheChosenClassFromBothEnds) {
    struct Case {
        const char* input;
        const CharacterSet* set;
        const char* expected;
    };
    // Trimming stops at the first character outside the set. With whitespaces, " \nhi\n " loses
    // just its outer spaces, because the line feeds end the walk; with the combined set it shrinks
    // to "hi". Text made up wholly of members becomes empty.
    const Case cases[] = {
        {" \t hi there \t ", &CharacterSet::whitespaces(), "hi there"},
        {"\n hi \n", &CharacterSet::whitespaces(), "\n hi \n"},
        {" \nhi\n ", &CharacterSet::whitespaces(), "\nhi\n"},
        {" \nhi\n ", &CharacterSet::whitespacesAndNewlines(), "hi"},
        {"\u00A0hi\u3000", &CharacterSet::whitespaces(), "hi"},
        {"   ", &CharacterSet::whitespaces(), ""},
        {"", &CharacterSet::whitespaces(), ""},
        {"é ", &CharacterSet::whitespaces(), "é"},
        {"\r\nline\r\n", &CharacterSet::newlines(), "line"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::trimming(std::string_view(c.input), *c.set), c.expected) << c.input;
        const std::u16string wide = text::toUtf16(c.input);
        EXPECT_EQ(text::toUtf8(text::trimming(std::u16string_view(wide), *c.set)), c.expected) << c.input;
    }
}

TEST(CharacterSet, MalformedUtf8IsNeverTrimmedAway) {
    // 0xFF can never occur in UTF-8, and 0xC3 is a lead byte with nothing after it. Both must stop
    // the trimming, so the leading space goes but the one before 0xC3 stays.
    const std::string input = std::string(" \xff") + "x \xc3";
    EXPECT_EQ(text::trimming(std::string_view(input), CharacterSet::whitespaces()), "\xffx \xc3");
}

TEST(CharacterSet, BuildsFromPatternsAndCharacters) {
    const CharacterSet digits = CharacterSet::fromPattern("[\\p{Nd}]");
    EXPECT_TRUE(digits.contains(U'7'));
    EXPECT_TRUE(digits.contains(U'\u0663'));
    EXPECT_FALSE(digits.contains(U'x'));
    // An unknown property must throw; an empty set returned instead would hide the mistake from
    // the caller.
    EXPECT_THROW(CharacterSet::fromPattern("[\\p{NoSuchProperty}"), std::invalid_argument);

    const CharacterSet marks = CharacterSet::fromCharacters(u".,😀");
    EXPECT_TRUE(marks.contains(U','));
    EXPECT_TRUE(marks.contains(U'😀'));
    // In UTF-16 the emoji is the pair D83D DE00. Building the set must join the two units, or the
    // lone high surrogate would become a member.
    EXPECT_FALSE(marks.contains(U'\xD83D'));
    EXPECT_EQ(text::trimming(std::u16string_view(u"..😀word,"), marks), u"word");
}

}  // namespace

namespace {

// Format characters such as U+200B and U+FEFF count as controls, and the combining accent U+0301
// counts as a letter. Superscript two is no decimal digit, so it falls in none of the three
// classes, as do the spaces and punctuation listed.
TEST(CharacterSet, ControlLetterAndDigitClassesFollowGeneralCategories) {
    struct Case {
        char32_t codePoint;
        bool control;  // Cc or Cf
        bool letter;   // L or M
        bool digit;    // Nd
    };
    const Case cases[] = {
        {U'\t', true, false, false},      {U'\n', true, false, false},      {U'\u0007', true, false, false},
        {U'\u007F', true, false, false},  {U'\u200B', true, false, false},  {U'\uFEFF', true, false, false},
        {U'\u200E', true, false, false},  {U' ', false, false, false},      {U'\u00A0', false, false, false},
        {U'a', false, true, false},       {U'\u00E9', false, true, false},  {U'\u0301', false, true, false},
        {U'\u4E2D', false, true, false},  {U'7', false, false, true},       {U'\u0663', false, false, true},
        {U'\u00B2', false, false, false}, {U'-', false, false, false},      {U'\'', false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CharacterSet::controlCharacters().contains(c.codePoint), c.control) << unsigned(c.codePoint);
        EXPECT_EQ(CharacterSet::letters().contains(c.codePoint), c.letter) << unsigned(c.codePoint);
        EXPECT_EQ(CharacterSet::decimalDigits().contains(c.codePoint), c.digit) << unsigned(c.codePoint);
    }
}

}  // namespace
