// SSML markup handed to speech synthesis: processed into plain text and phoneme overrides, and
// through the path that protects phoneme words. Unknown or broken markup stays text.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "FuzzSupport.hpp"
#include "Sonvale/TTS/SSML/SSMLProcessor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        auto result = sonvale::SSMLProcessor::process(text);
        for (std::size_t i = 1; i < result.phoneticOverrides.size(); ++i) {
            fuzzsupport::require(result.phoneticOverrides[i - 1].wordIndex <= result.phoneticOverrides[i].wordIndex,
                                 "phonetic overrides out of word order");
        }
        sonvale::ProtectedWords protectedWords;
        (void)sonvale::SSMLProcessor::processProtectingPhonemes(text, protectedWords);
        (void)sonvale::SSMLProcessor::tokenizePhonemes(text);
    } catch (const std::exception&) {
    }
    return 0;
}
