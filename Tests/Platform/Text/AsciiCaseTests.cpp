// ASCII case for names that are ASCII by contract: only A-Z and a-z change, whatever the
// process locale, and the bytes of other characters (UTF-8 included) are kept as they are.

#include <gtest/gtest.h>

#include "Platform/Text/Ascii/AsciiCase.hpp"
#include "Tests/Support/TurkishLocale.hpp"

namespace {

TEST(AsciiCase, OnlyAsciiLettersChangeCaseUnderATurkishLocale) {
    testsupport::TurkishCtypeLocale turkish;
    if (turkish.skipReason()) GTEST_SKIP() << *turkish.skipReason();
    ASSERT_TRUE(turkish.applied());

    const std::pair<const char*, const char*> lowered[] = {
        {"HTTPS://HUB.EXAMPLE.IO", "https://hub.example.io"},
        {"New_Hidden_State:0", "new_hidden_state:0"},
        {"İSTANBUL", "İstanbul"},  // a dotted capital I is no ASCII letter: its two bytes stay
        {"ÀÉÎ @[`{", "ÀÉÎ @[`{"},  // the neighbours of A-Z and a-z stay too
        {"", ""},
    };
    for (const auto& [text, lower] : lowered) EXPECT_EQ(text::asciiLowercased(text), lower) << text;

    struct Pair {
        const char* a;
        const char* b;
        bool equal;
    };
    for (auto [a, b, equal] : {Pair{"Authorization", "AUTHORIZATION", true}, Pair{"x-id", "X-ID", true},
                               Pair{"Location", "Locatio", false}, Pair{"é", "É", false}, Pair{"@", "`", false},
                               Pair{"[", "{", false}, Pair{"", "", true}}) {
        EXPECT_EQ(text::equalsIgnoringAsciiCase(a, b), equal) << a << " " << b;
        EXPECT_EQ(text::equalsIgnoringAsciiCase(b, a), equal) << b << " " << a;
    }
    EXPECT_EQ(text::asciiUppercase('i'), 'I');
    EXPECT_EQ(text::asciiLowercase('I'), 'i');
    EXPECT_TRUE(text::isAsciiUppercase('I'));
    EXPECT_FALSE(text::isAsciiUppercase('\xc4'));  // the first byte of "İ"
}

}  // namespace
