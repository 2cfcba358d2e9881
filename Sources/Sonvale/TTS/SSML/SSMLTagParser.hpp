#pragma once
// Finds the phoneme, sub and say-as elements of a text. Other markup is not recognised.

#include <string_view>
#include <vector>

#include "Sonvale/TTS/SSML/SSMLParsedTag.hpp"

namespace sonvale {

class SSMLTagParser {
public:
    SSMLTagParser() = delete;

    /// The recognised elements, ordered by start from the last in the text to the first.
    static std::vector<SSMLParsedTag> parse(std::string_view text);
};

}  // namespace sonvale
