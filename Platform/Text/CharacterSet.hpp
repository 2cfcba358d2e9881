#pragma once
// A set of Unicode code points, for classifying and trimming characters. The common
// classes are ready made; others are written in the Unicode-set syntax ("[\p{L}\p{Nd}]").

#include <memory>
#include <string>
#include <string_view>

namespace text {

class CharacterSet {
public:
    /// Space separators (general category Zs) and the tab U+0009; no line breaks.
    static const CharacterSet& whitespaces();
    /// Line breaks: U+000A to U+000D, U+0085, U+2028 and U+2029.
    static const CharacterSet& newlines();
    /// Every separator (general category Z), U+0009 to U+000D and U+0085.
    static const CharacterSet& whitespacesAndNewlines();
    /// Control and format characters (general categories Cc and Cf): tabs, line feeds, U+0007,
    /// U+200B, U+FEFF, bidirectional marks.
    static const CharacterSet& controlCharacters();
    /// Letters and marks (general categories L and M).
    static const CharacterSet& letters();
    /// Decimal digits of every script (general category Nd).
    static const CharacterSet& decimalDigits();

    /// A set in the Unicode-set syntax; throws std::invalid_argument when it does not parse.
    static CharacterSet fromPattern(std::string_view patternUtf8);
    /// The code points of `characters`.
    static CharacterSet fromCharacters(std::u16string_view characters);

    bool contains(char32_t codePoint) const;

private:
    struct Set;
    explicit CharacterSet(std::shared_ptr<const Set> set) : set_(std::move(set)) {}

    std::shared_ptr<const Set> set_;
};

/// `text` without the code points of `set` at its start and end.
std::u16string_view trimming(std::u16string_view text, const CharacterSet& set);
/// As above for UTF-8 text; malformed bytes count as outside the set.
std::string_view trimming(std::string_view textUtf8, const CharacterSet& set);

}  // namespace text
