#pragma once
// Conversions between the UTF-8 strings the rest of the system carries and the UTF-16
// form that pattern matching, match ranges and case mapping work on.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace text {

/// UTF-8 to UTF-16. Bytes that are not valid UTF-8 become U+FFFD, so no input is refused.
std::u16string toUtf16(std::string_view utf8);

/// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
std::string toUtf8(std::u16string_view utf16);

/// `utf8` as well-formed UTF-8: unchanged when it already is, else with every ill-formed
/// sequence replaced by U+FFFD exactly as `toUtf16` reads it. Offsets found by a reader that
/// goes through `toUtf16` (patterns, tokens, tags) apply to this text, not to the raw bytes.
std::string wellFormedUtf8(std::string_view utf8);

/// The code point that starts at `index` of `utf16` (which must lie inside it) and its length
/// in units: 2 for a whole surrogate pair, 1 otherwise (an unpaired surrogate stands for itself).
std::pair<char32_t, std::size_t> codePointAt(std::u16string_view utf16, std::size_t index);

/// The length in units of the code point that ends just before `end` (0 < `end` <= size).
std::size_t codePointLengthBefore(std::u16string_view utf16, std::size_t end);

}  // namespace text
