#pragma once
// Character helpers the synthesis text front end shares.

#include <string_view>
#include <vector>

namespace sonvale {

/// `text` without spaces and tabs at either end.
std::string_view trimSpacesAndTabs(std::string_view text);

/// The non-empty pieces of `text` between occurrences of `separator`.
std::vector<std::string_view> splitNonEmpty(std::string_view text, char separator);

/// One of the six apostrophe-like characters: U+0027, U+2019, U+02BC, U+201B, U+2035, U+2032.
bool isApostropheCharacter(std::string_view character);

}  // namespace sonvale
