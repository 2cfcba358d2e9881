// The Kokoro vocabulary ("vocab": symbol to id): parsed into the symbols the synthesiser may
// send. Anything it cannot use is a TTSError.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzSupport.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroVocabulary.hpp"
#include "Sonvale/TTS/TTSError.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const sonvale::AppLogger logger("FuzzKokoroVocabulary");
    try {
        auto parsed = sonvale::KokoroVocabulary::parse(std::string_view(reinterpret_cast<const char*>(data), size), logger);
        (void)parsed;
    } catch (const sonvale::TTSError&) {
    }
    return 0;
}
