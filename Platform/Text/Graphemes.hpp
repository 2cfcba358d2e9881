#pragma once
// User-perceived characters: the extended grapheme clusters of UTF-8 text. "é" written as
// one code point or as "e" plus a combining accent is one character either way, and
// "👍🏽" is one character.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace text {

struct Graphemes {
    /// The characters of the text as written, each as UTF-8. Invalid UTF-8 sequences
    /// become U+FFFD.
    static std::vector<std::string> split(std::string_view utf8);
    /// The characters of the text's canonical composition (NFC): two characters are
    /// canonically equivalent exactly when their entries here are equal.
    static std::vector<std::string> canonicalCharacters(std::string_view utf8);
    /// Number of characters.
    static std::size_t count(std::string_view utf8);
};

}  // namespace text
