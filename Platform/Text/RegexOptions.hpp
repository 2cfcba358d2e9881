#pragma once
// Compile options of a regular expression. Every option is off unless asked for.

#include <cstdint>

namespace text {

enum class RegexOptions : std::uint32_t {
    none = 0,
    caseInsensitive = 1u << 0,             // letters match regardless of case (Unicode case folding)
    allowCommentsAndWhitespace = 1u << 1,  // whitespace in the pattern is ignored and '#' starts a comment
    dotMatchesLineSeparators = 1u << 2,    // '.' also matches line terminators
    anchorsMatchLines = 1u << 3,           // '^' and '$' match at the start and end of every line
    useUnixLineSeparators = 1u << 4,       // only U+000A ends a line for '.', '^' and '$'
    useUnicodeWordBoundaries = 1u << 5,    // '\b' follows Unicode word segmentation instead of \w runs
};

constexpr RegexOptions operator|(RegexOptions a, RegexOptions b) {
    return static_cast<RegexOptions>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

constexpr RegexOptions operator&(RegexOptions a, RegexOptions b) {
    return static_cast<RegexOptions>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}

/// True when every option of `wanted` is set in `options`.
constexpr bool contains(RegexOptions options, RegexOptions wanted) { return (options & wanted) == wanted; }

}  // namespace text
