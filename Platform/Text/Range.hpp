#pragma once
// A span of a text counted in UTF-16 code units: the unit in which the regular
// expressions of this layer report where they matched.

#include <cstddef>
#include <string_view>

namespace text {

struct Range {
    std::size_t location = 0;  // first UTF-16 code unit
    std::size_t length = 0;    // number of UTF-16 code units

    constexpr std::size_t end() const { return location + length; }
    constexpr bool contains(std::size_t index) const { return index >= location && index < end(); }
    friend constexpr bool operator==(const Range&, const Range&) = default;
};

/// The part of `text` that `range` covers, clamped to the text's end.
inline std::u16string_view substring(std::u16string_view text, Range range) {
    if (range.location >= text.size()) return {};
    return text.substr(range.location, range.length);
}

}  // namespace text
