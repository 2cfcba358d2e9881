#pragma once
// Whether one UTF-16 unit belongs to a character class of the expression engine (its \w, its
// \s), asked of the engine itself so that code working beside the expressions classifies
// characters exactly as they do. ASCII answers are kept in a table made once.

#include <array>
#include <string_view>

#include "Platform/Text/RegularExpression.hpp"

namespace quillora {

class ExpressionCharacterClass {
public:
    /// `characterClass` is the class as the expressions write it, for example u"\\w".
    explicit ExpressionCharacterClass(std::u16string_view characterClass);

    /// Half of a surrogate pair belongs to no class.
    bool contains(char16_t unit) const;

private:
    text::RegularExpression expression_;  // the whole text is one unit of the class
    std::array<bool, 128> ascii_{};
};

}  // namespace quillora
