#pragma once
// Switching custom-vocabulary boosting on in a recogniser. The booster is made first and
// installed only when it was made, so a failure (the CTC tokenizer missing from the models'
// cache folder) leaves the recogniser with the vocabulary, spotter, thresholds and rescorer
// it had before, all four.

#include <optional>

#include "Sonvale/ASR/AsrManager.hpp"
#include "Sonvale/ASR/CustomVocabulary/CtcModels.hpp"
#include "Sonvale/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Sonvale/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Sonvale/ASR/Streaming/StreamingAsrManager.hpp"

namespace sonvale {

/// From now on every result of the batch transcription path is rescored with this
/// vocabulary. Logs "Vocabulary boosting configured with N terms (isLargeVocab: true|false)"
/// under "ASR". Throws CtcTokenizer::Error, the recogniser unchanged.
void configureVocabularyBoosting(AsrManager& manager, CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                 std::optional<VocabularyRescorer::Config> config = std::nullopt);

/// The same for the windows the streaming recogniser processes from now on; logged under
/// "StreamingASR".
void configureVocabularyBoosting(StreamingAsrManager& manager, CustomVocabularyContext vocabulary,
                                 const CtcModels& ctcModels,
                                 std::optional<VocabularyRescorer::Config> config = std::nullopt);

}  // namespace sonvale
