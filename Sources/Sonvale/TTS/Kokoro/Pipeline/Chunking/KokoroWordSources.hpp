#pragma once
// The chunker's pronunciation sources made of the back end's own pieces: the user's lexicon,
// the resolution chain with the shared number words, and phonetic overrides mapped onto the
// vocabulary.

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/KokoroChunker.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Chunking/WordResolution.hpp"
#include "Sonvale/TTS/Kokoro/TtsCustomLexicon.hpp"
#include "Sonvale/TTS/SSML/TtsPhoneticOverride.hpp"

namespace sonvale {

/// The override's allowed tokens; else its tokens, then its scalars, mapped from IPA; empty
/// when nothing maps.
std::vector<std::string> resolveOverride(const TtsPhoneticOverride& phoneticOverride,
                                         const std::unordered_set<std::string>& allowed);

/// The overrides with their tokens resolved, in the same order.
std::vector<ChunkOverride> chunkOverrides(const std::vector<TtsPhoneticOverride>& overrides,
                                          const std::unordered_set<std::string>& allowed);

/// Sources that consult `customLexicon` (when given) and then `resolution`. Both must outlive
/// the result.
WordSources wordSources(const TtsCustomLexicon* customLexicon, const WordResolution& resolution);

class G2PModel;

/// The grapheme-to-phoneme model as `WordResolution::phonemize`; its errors pass through.
/// The model must outlive the result.
std::function<std::optional<PhonemeTokens>(const std::string& word)> modelPhonemizer(G2PModel& model);

/// The shared English number words, for `WordResolution::spellOut`.
std::optional<std::string> spellOutNumber(std::int64_t number);

}  // namespace sonvale
