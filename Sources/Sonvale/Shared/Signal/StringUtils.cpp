#include "Sonvale/Shared/Signal/StringUtils.hpp"

#include <algorithm>

#include "Platform/Text/Graphemes.hpp"

namespace sonvale {

bool StringUtils::isPlainAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; });
}

int StringUtils::levenshteinDistance(std::string_view a, std::string_view b) {
    // Most vocabulary text is plain ASCII: its bytes are its characters, without segmenting.
    if (isPlainAscii(a) && isPlainAscii(b))
        return levenshteinDistance(std::vector<char>(a.begin(), a.end()), std::vector<char>(b.begin(), b.end()));
    return levenshteinDistance(text::Graphemes::canonicalCharacters(a), text::Graphemes::canonicalCharacters(b));
}

}  // namespace sonvale
