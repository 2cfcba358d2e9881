#pragma once
// What the library's files share when they hand strings to ICU, whose lengths are int32_t.
// Included only by this library's sources (ICU is a private dependency).

#include <unicode/unistr.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace text::icustrings {

/// `size` as an ICU length. A longer string is refused with "text: string too long for
/// <purpose>" instead of being cut short by the conversion.
inline int32_t checkedLength(std::size_t size, std::string_view purpose) {
    if (size > static_cast<std::size_t>(INT32_MAX)) {
        throw std::length_error("text: string too long for " + std::string(purpose));
    }
    return static_cast<int32_t>(size);
}

inline icu::UnicodeString fromUtf8(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

}  // namespace text::icustrings
