#include <gtest/gtest.h>

#include <string>

#include "Platform/Text/UnicodeFolding.hpp"

namespace {

TEST(UnicodeFolding, DiacriticsAreRemovedAndOtherCharactersKept) {
    struct Case {
        std::string input;
        std::string folded;
    };
    const Case cases[] = {
        {"Caf\xC3\xA9", "Cafe"},                                  // precomposed é
        {"Cafe\xCC\x81", "Cafe"},                                 // e + combining acute
        {"\xC3\x85ngstr\xC3\xB6m", "Angstrom"},                   // Å, ö
        {"na\xC3\xAFve r\xC3\xA9sum\xC3\xA9", "naive resume"},    // spaces kept
        {"\xC3\xB8 \xC3\x9F \xC5\x82", "\xC3\xB8 \xC3\x9F \xC5\x82"},  // no decomposition: ø ß ł stay
        {"GPT-4", "GPT-4"},
        {"\xED\x95\x9C", "\xED\x95\x9C"},                         // Hangul syllable recomposes
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::foldingDiacritics(c.input), c.folded) << c.input;
}

TEST(UnicodeFolding, Utf8ValidationRejectsMalformedSequences) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {std::string("nul\0inside", 10), true},
        {"\x80", false},               // stray continuation byte
        {"\xC3", false},               // truncated two-byte sequence
        {"\xE2\x82", false},           // truncated three-byte sequence
        {"\xC0\xAF", false},           // overlong slash
        {"\xED\xA0\x80", false},       // surrogate
        {"\xF4\x90\x80\x80", false},   // above U+10FFFF
        {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(text::isValidUtf8(c.bytes), c.valid);
}

}  // namespace
