#pragma once
// Preprocessed text with the phonetic overrides of its words.

#include <string>
#include <vector>

#include "Sonvale/TTS/SSML/TtsPhoneticOverride.hpp"

namespace sonvale {

struct TtsPreprocessingResult {
    std::string text;
    std::vector<TtsPhoneticOverride> phoneticOverrides;  // ascending wordIndex
};

}  // namespace sonvale
