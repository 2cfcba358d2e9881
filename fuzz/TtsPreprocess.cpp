// Text handed to speech synthesis, through the whole front end before chunking: quotes, SSML,
// inline alias and phonetic spans, and the written-form rules. Whatever it cannot read stays
// text; every override must name a word of the final text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Preprocess/TtsTextPreprocessor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto result = sonvale::TtsTextPreprocessor::preprocessDetailed(text);
    for (std::size_t i = 1; i < result.phoneticOverrides.size(); ++i) {
        fuzzsupport::require(result.phoneticOverrides[i - 1].wordIndex <= result.phoneticOverrides[i].wordIndex,
                             "phonetic overrides out of word order");
    }
    return 0;
}
