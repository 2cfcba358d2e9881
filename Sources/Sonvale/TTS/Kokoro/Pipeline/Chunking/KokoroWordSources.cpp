/*
 * Adapts the user's lexicon, the word resolver, the phoneme model and phonetic overrides to the
 * shapes the chunker takes. The returned callables hold pointers or references rather than copies,
 * while overrides are reduced to vocabulary tokens before chunking starts.
 */
#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/KokoroWordSources.hpp"

#include "Sonvale/TTS/Kokoro/Pipeline/G2P/G2PModel.hpp"
#include "Sonvale/TTS/TtsNumberWords.hpp"

namespace sonvale {

std::vector<std::string> resolveOverride(const TtsPhoneticOverride& phoneticOverride,
                                         const std::unordered_set<std::string>& allowed) {
    // One allowed token is enough to settle it: the rest are dropped and no IPA mapping is tried.
    auto kept = allowedTokens(phoneticOverride.tokens, allowed);
    if (!kept.empty()) return kept;
    auto mapped = PhonemeMapper::mapIPA(phoneticOverride.tokens, allowed);
    if (!mapped.empty()) return mapped;
    if (phoneticOverride.scalarTokens.empty()) return {};
    return PhonemeMapper::mapIPA(phoneticOverride.scalarTokens, allowed);
}

std::vector<ChunkOverride> chunkOverrides(const std::vector<TtsPhoneticOverride>& overrides,
                                          const std::unordered_set<std::string>& allowed) {
    std::vector<ChunkOverride> result;
    result.reserve(overrides.size());
    // An override that resolves to nothing is kept with empty tokens, so buildChunks can warn and
    // use the lexicon instead.
    for (const auto& phoneticOverride : overrides)
        result.push_back({phoneticOverride.wordIndex, phoneticOverride.word, resolveOverride(phoneticOverride, allowed)});
    return result;
}

WordSources wordSources(const TtsCustomLexicon* customLexicon, const WordResolution& resolution) {
    WordSources sources;
    // Without a lexicon the member stays unset, which the chunker tests before calling it.
    if (customLexicon)
        sources.customLexicon = [customLexicon](const std::string& word) { return customLexicon->phonemes(word); };
    sources.resolve = [&resolution](const std::string& word, const std::string& normalized,
                                    std::set<std::string>& missing) {
        return resolution.resolvePhonemes(word, normalized, missing);
    };
    return sources;
}

std::function<std::optional<PhonemeTokens>(const std::string& word)> modelPhonemizer(G2PModel& model) {
    return [&model](const std::string& word) { return model.phonemize(word); };
}

std::optional<std::string> spellOutNumber(std::int64_t number) { return spellOut(number); }

}  // namespace sonvale
