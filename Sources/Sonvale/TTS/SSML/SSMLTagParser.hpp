#pragma once
// Finds the phoneme, sub and say-as elements of a text. Other markup is not recognised.

#include <string_view>
#include <vector>

#include "Sonvale/TTS/SSML/SSMLParsedTag.hpp"

namespace sonvale {

class SSMLTagParser {
public:
    SSMLTagParser() = delete;

    /// The recognised elements, ordered by start from the last in the text to the first. Their
    /// byte offsets are those of the text as well-formed UTF-8: an ill-formed sequence counts
    /// as the U+FFFD it is read as, so a text that is not valid UTF-8 must be repaired the same
    /// way (`text::wellFormedUtf8`) before the offsets are applied to it.
    static std::vector<SSMLParsedTag> parse(std::string_view text);
};

}  // namespace sonvale
