/*
 * Tests single UTF-16 units against a class by running the engine on that unit alone, with the
 * ASCII answers worked out in the constructor.
 */
#include "Quillora/Processing/ExpressionCharacterClass.hpp"

#include <string>

namespace quillora {

ExpressionCharacterClass::ExpressionCharacterClass(std::u16string_view characterClass)
    : expression_(u"\\A" + std::u16string(characterClass) + u"\\z") {
    for (char16_t c = 0; c < 128; ++c) ascii_[c] = expression_.firstMatch(std::u16string_view(&c, 1)).has_value();
}

bool ExpressionCharacterClass::contains(char16_t unit) const {
    if (unit < 128) return ascii_[unit];
    // Half a pair is no character by itself, so it is refused before the engine is asked.
    if (unit >= 0xD800 && unit <= 0xDFFF) return false;
    return expression_.firstMatch(std::u16string_view(&unit, 1)).has_value();
}

}  // namespace quillora
