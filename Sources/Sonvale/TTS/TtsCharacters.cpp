/*
 * Byte-wise helpers for text; trimming and splitting copy nothing, so the caller's text must
 * outlive the views they return.
 */
#include "Sonvale/TTS/TtsCharacters.hpp"

namespace sonvale {

std::string_view trimSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::vector<std::string_view> splitNonEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // An empty piece fails the end > start test: "a,,b" cut at ',' gives "a" and "b". After the
    // last piece, start passes size() and the loop ends.
    while (start <= text.size()) {
        auto end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

bool isApostropheCharacter(std::string_view c) {
    return c == "'" || c == "\u2019" || c == "\u02BC" || c == "\u201B" || c == "\u2035" || c == "\u2032";
}

}  // namespace sonvale
