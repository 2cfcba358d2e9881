// Voice files of the PocketTTS back end ("constants_bin/<voice>_audio_prompt.bin") and the voice
// names that pick them: the name comes from the caller, the file from the model repository.
// A bad name or file is a LoadError.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "FuzzSupport.hpp"
#include "Sonvale/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto repository = fuzzsupport::scratch() / "pocket" / "repository";
    auto parts = fuzzsupport::splitParts(data, size, 2);
    fuzzsupport::writeFile(repository / "constants_bin" / "alba_audio_prompt.bin", parts[1]);

    try {
        (void)sonvale::PocketTtsConstantsLoader::loadVoice("alba", repository);
    } catch (const std::exception&) {
    }
    try {
        auto voice = sonvale::PocketTtsConstantsLoader::loadVoice(parts[0], repository);
        (void)voice;
    } catch (const std::exception&) {
    }
    return 0;
}
