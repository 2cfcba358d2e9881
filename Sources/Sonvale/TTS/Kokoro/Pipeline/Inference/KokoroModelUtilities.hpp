#pragma once
// What synthesis does around the model: the input text sanitised, the vocabulary and the
// lexicon cache loaded, the bound model cache asked for models, the check that decides whether
// the grapheme-to-phoneme model is needed, and the size of a model folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/ML/Model.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/LexiconCache.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Inference/KokoroSynthesisRecords.hpp"

namespace sonvale::KokoroSynthesizer {

/// The shared pronunciation dictionary of all syntheses.
LexiconCache& lexiconCache();

/// Trimmed, without the six bracket characters, every whitespace run made one space. Throws
/// TTSError.processingFailed "Input text is empty" (before) or "Input text is empty after
/// stripping parentheses" (after the brackets and runs are gone).
std::string sanitizeInput(std::string_view text);
/// The text without "(", ")", "[", "]", "{", "}" (characters of their own; a bracket carrying
/// a combining mark is another character and stays).
std::string removeDelimiterCharacters(std::string_view text);

/// Loads the vocabulary, then the lexicon cache of the synthesis cache's Kokoro folder reduced
/// to the vocabulary's tokens; a lexicon file there that does not decode is fetched once again.
void loadSimplePhonemeDictionary();
/// The bound lexicon asset manager's files.
void ensureRequiredFiles();
/// Makes the variant ready in the bound model cache (both variants when absent).
void loadModel(std::optional<Variant> variant);
/// The bound model cache's model of the variant.
ml::Model model(Variant variant);

/// Loads the grapheme-to-phoneme model; throws when it cannot be had.
using G2PLoader = std::function<void()>;
/// Replaces the loader the coverage check calls; absent: the process's shared model.
void setG2PLoader(G2PLoader loader);
/// Returns when every word of the text is in the lexicon cache or the grapheme-to-phoneme
/// model loads; otherwise, in a "CI" environment, prints a warning and returns; else throws
/// TTSError.processingFailed naming up to five missing words.
void validateTextHasDictionaryCoverage(std::string_view text);

/// Bytes of every non-folder item below the folder (0 when it cannot be listed).
std::int64_t directorySize(const std::filesystem::path& folder);

}  // namespace sonvale::KokoroSynthesizer
