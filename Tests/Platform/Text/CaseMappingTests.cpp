/*
 * Table-driven checks of Unicode case conversion, where one character may grow into several and
 * one visible character may span several code points. Conversions are run on both UTF-8 and UTF-16
 * text and must agree, while the letter-case questions and first-character uppercasing get their
 * input through toUtf16. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "Platform/Text/CaseMapping.hpp"
#include "Platform/Text/Utf16.hpp"

namespace {

// Full mappings can lengthen the text: "ß" gives "SS". "istanbul" must get a plain I, where
// Turkish rules would give a dotted one.
TEST(CaseMapping, UppercasingUsesFullMappingsIndependentOfLocale) {
    const std::pair<const char*, const char*> cases[] = {
        {"hello", "HELLO"},   {"straße", "STRASSE"}, {"ŉ", "ʼN"},   {"ﬁle", "FILE"}, {"istanbul", "ISTANBUL"},
        {"σοφία", "ΣΟΦΊΑ"}, {"ǆ", "Ǆ"},              {"123 ?!", "123 ?!"}, {"", ""},   {"😀a", "😀A"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(text::uppercased(std::string_view(input)), expected) << input;
        EXPECT_EQ(text::uppercased(text::toUtf16(input)), text::toUtf16(expected)) << input;
    }
    // The sigma stands alone after a space, so it lowers to σ and not to the word-final ς.
    EXPECT_EQ(text::lowercased(std::string_view("HELLO Σ")), "hello σ");
    // The expected text is two code points, an i followed by the combining dot U+0307.
    EXPECT_EQ(text::lowercased(std::string_view("İ")), "i̇");
}

TEST(CaseMapping, LoweringPlainAsciiAgreesWithTheFullMapping) {
    // Plain ASCII text takes a shortcut; every character of it must lower as the full mapping does.
    std::string every;
    for (int c = 1; c < 0x80; ++c) every.push_back(static_cast<char>(c));
    // The right-hand side goes through the UTF-16 overload, which serves as the reference for the
    // UTF-8 one.
    for (const std::string& input : {every, std::string("Kubernetes IPHONE o'Neil"), std::string()})
        EXPECT_EQ(text::lowercased(std::string_view(input)), text::toUtf8(text::lowercased(text::toUtf16(input))));
}

TEST(CaseMapping, LowercaseCharacterFollowsLetterCaseNotJustTheFirstCodePoint) {
    // The titlecase letter "ǅ" counts as neither lowercase nor uppercase, here and in the next
    // test. "ª" is lowercase although it has no uppercase partner.
    const std::pair<const char*, bool> cases[] = {
        {"a", true},          {"A", false},          {"é", true},  {"e\u0301", true}, {"E\u0301", false},
        {"ß", true},          {"ǅ", false},          {"1", false}, {"\"", false},     {"😀", false},
        {"ª", true},          {"σ", true},           {"", false},  {" ", false},      {"日", false},
    };
    for (const auto& [character, expected] : cases)
        EXPECT_EQ(text::isLowercase(text::toUtf16(character)), expected) << character;
}

TEST(CaseMapping, UppercaseCharacterFollowsLetterCaseNotJustTheFirstCodePoint) {
    const std::pair<const char*, bool> cases[] = {
        {"A", true},  {"a", false},  {"\u00C9", true}, {"E\u0301", true}, {"e\u0301", false}, {"\u01C5", false},
        {"1", false}, {"\"", false}, {"\u00AA", false}, {"\u03A3", true}, {"", false},         {"\u65E5", false},
    };
    for (const auto& [character, expected] : cases)
        EXPECT_EQ(text::isUppercase(text::toUtf16(character)), expected) << character;
}

TEST(CaseMapping, UppercasesTheWholeFirstCharacterWhenItIsLowercase) {
    // Only the first character is looked at, so a leading quote or digit leaves the text alone. It
    // gets its full uppercase, not its titlecase: "ß" becomes "SS", not "Ss".
    const std::pair<const char*, const char*> cases[] = {
        {"hello world", "Hello world"},
        {"Hello", "Hello"},
        {"ßtraße", "SStraße"},
        {"e\u0301cole", "E\u0301cole"},  // the combining accent stays with its letter
        {"\"hi\"", "\"hi\""},
        {"1st", "1st"},
        {"", ""},
        {"x", "X"},
        {"ǆungla", "Ǆungla"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(text::toUtf8(text::uppercasingFirstLowercaseCharacter(text::toUtf16(input))), expected) << input;
}

}  // namespace
