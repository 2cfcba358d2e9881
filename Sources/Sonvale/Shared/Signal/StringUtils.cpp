#include "Sonvale/Shared/Signal/StringUtils.hpp"

#include "Platform/Text/Graphemes.hpp"

namespace sonvale {

int StringUtils::levenshteinDistance(std::string_view a, std::string_view b) {
    return levenshteinDistance(text::Graphemes::canonicalCharacters(a), text::Graphemes::canonicalCharacters(b));
}

}  // namespace sonvale
