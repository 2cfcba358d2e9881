// A pronunciation lexicon ("word<TAB or spaces>phonemes" lines): parsed, merged with itself and
// looked up for a word. A bad line is a TTSError naming it.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "FuzzSupport.hpp"
#include "Sonvale/TTS/Kokoro/TtsCustomLexicon.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parts = fuzzsupport::splitParts(data, size, 2);
    try {
        auto lexicon = sonvale::TtsCustomLexicon::parse(parts[0]);
        auto merged = lexicon.merged(lexicon);
        fuzzsupport::require(merged.count() == lexicon.count(), "merging a lexicon with itself changed its size");
        (void)merged.phonemes(parts[1]);
    } catch (const std::exception&) {
    }
    return 0;
}
