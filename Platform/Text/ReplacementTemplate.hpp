#pragma once
// The text that replaces each match. In a template a dollar sign followed by digits stands
// for that capture group (0 is the whole match) and a backslash takes the next character
// literally; anything else is copied as it stands. A template is parsed once and can be
// applied to any number of matches.

#include <string>
#include <string_view>
#include <vector>

#include "Platform/Text/RegexMatch.hpp"

namespace text {

class ReplacementTemplate {
public:
    /// Parses a template.
    ///   "$n"  the text of group n. As many digits are read as a group number of the
    ///         expression can have (one digit for up to nine groups, two for up to 99, ...);
    ///         a group that does not exist or took no part gives empty text.
    ///   "\c"  the character c itself ("\$" is a dollar sign, "\\" a backslash); a backslash
    ///         at the very end is dropped.
    ///   "$"   not followed by a digit is a plain dollar sign.
    explicit ReplacementTemplate(std::u16string_view templateText);
    explicit ReplacementTemplate(std::string_view templateTextUtf8);

    /// A template that inserts `text` exactly as it stands: no group references, no escapes.
    static ReplacementTemplate literal(std::u16string_view text);
    static ReplacementTemplate literal(std::string_view textUtf8);

    /// `text` with every dollar sign and backslash escaped, so that as a template it yields `text`.
    static std::u16string escaped(std::u16string_view text);
    static std::string escaped(std::string_view textUtf8);

    /// Appends the expansion for `match`, found in `searchedText`, to `output`.
    void appendExpansion(const RegexMatch& match, std::u16string_view searchedText, std::u16string& output) const;

    /// The expansion for `match`, found in `searchedText`.
    std::u16string expansion(const RegexMatch& match, std::u16string_view searchedText) const;

private:
    struct Piece {
        bool isGroupReference = false;
        std::u16string text;  // the literal text, or the digits that follow the dollar sign
    };

    ReplacementTemplate() = default;

    std::vector<Piece> pieces_;
};

}  // namespace text
