// The Kokoro lexicon cache file ("us_lexicon_cache.json", words to phoneme tokens in a "lower"
// and a "caseSensitive" map), reduced to the tokens the vocabulary knows. A file it cannot use
// is refused (false) and never thrown.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "FuzzSupport.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/LexiconCache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto file = fuzzsupport::scratch() / "kokoro" / sonvale::LexiconCache::fileName;
    static const std::unordered_set<std::string> allowed = {"h", "ə", "l", "o", "ʊ", "w", "ɜ", "d", " ", "ˈ"};
    fuzzsupport::writeFile(file, std::string(reinterpret_cast<const char*>(data), size));
    sonvale::LexiconCache cache;
    if (cache.loadFromCache(file, allowed)) {
        fuzzsupport::require(cache.isLoaded(), "a loaded lexicon cache says it is not loaded");
        for (const auto& [word, tokens] : *cache.wordToPhonemes()) {
            for (const auto& token : tokens) fuzzsupport::require(allowed.contains(token), "a token outside the vocabulary");
        }
        (void)cache.metrics();
    }
    return 0;
}
