#pragma once
// The recognisers' booster over a custom vocabulary: a CTC keyword spotter computes the CTC
// log-probabilities of the audio a transcript was made from, and the vocabulary rescorer
// replaces recognised words by terms the audio supports better.
//
// The vocabulary, the spotter, the rescorer and the size-dependent thresholds are made
// together and never change afterwards: a recogniser swaps a whole booster, so a failed
// set-up leaves the previous four in place as one, and a rescoring under way keeps the ones
// it started with.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonvale/ASR/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonvale/ASR/CustomVocabulary/CtcModels.hpp"
#include "Sonvale/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Sonvale/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Sonvale/ASR/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Sonvale/ASR/VocabularyBoosting.hpp"
#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale {

class CtcVocabularyBooster final : public VocabularyBoosting {
public:
    /// The spotter over `ctcModels` (blank id: the size of their token vocabulary), the
    /// thresholds for the vocabulary's size, and a rescorer with `config` (default: adaptive
    /// boost, reference 3 tokens) whose CTC tokenizer comes from the default cache folder of
    /// the models' variant. Throws that folder's or the tokenizer's CtcTokenizer::Error.
    static std::shared_ptr<const CtcVocabularyBooster> make(
        CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
        std::optional<VocabularyRescorer::Config> config = std::nullopt);

    const CustomVocabularyContext& customVocabulary() const { return rescorer_.vocabulary; }
    const CtcKeywordSpotter& ctcSpotter() const { return *spotter_; }
    const VocabularyRescorer& vocabularyRescorer() const { return rescorer_; }
    const ContextBiasingConstants::VocabSizeConfig& vocabSizeConfig() const { return vocabSizeConfig_; }
    /// The larger of the vocabulary's own minimum similarity and the size-dependent one.
    float minSimilarity() const;
    /// More terms than the large-vocabulary threshold.
    bool isLargeVocabulary() const;

    /// The result with its text rescored against the audio, detected and applied terms
    /// recorded; the result itself when it has no token timings, the spotter finds no
    /// frames, or nothing was replaced. Spotting errors are thrown.
    ASRResult rescore(const ASRResult& result, std::span<const float> audioSamples) const override;
    /// The window's rescored text, or nothing when no replacement was made. Spotting errors
    /// are thrown.
    std::optional<std::string> rescoreWindow(const std::string& text, const std::vector<TokenTiming>& tokenTimings,
                                             std::span<const float> windowSamples) const override;

private:
    CtcVocabularyBooster(std::shared_ptr<const CtcKeywordSpotter> spotter, VocabularyRescorer rescorer,
                         ContextBiasingConstants::VocabSizeConfig vocabSizeConfig);
    /// The rescorer's output for a transcript over the audio, or nothing when the spotter
    /// gave no frames (logged at debug on `logger`).
    std::optional<VocabularyRescorer::RescoreOutput> rescoreTranscript(const std::string& text,
                                                                      const std::vector<TokenTiming>& tokenTimings,
                                                                      std::span<const float> audioSamples,
                                                                      const AppLogger& logger) const;

    std::shared_ptr<const CtcKeywordSpotter> spotter_;
    VocabularyRescorer rescorer_;
    ContextBiasingConstants::VocabSizeConfig vocabSizeConfig_;
    // The recognisers' log categories: the batch recogniser's lines and the streaming
    // recogniser's lines read as their own.
    AppLogger batchLogger_{"ASR"};
    AppLogger streamingLogger_{"StreamingASR"};
};

}  // namespace sonvale
