#pragma once
// Finds the terms of a custom vocabulary in 16 kHz audio: runs the CTC model's mel front end
// and encoder to get per-frame CTC log-probabilities, then searches them for every term with
// the word-spotting programme. Audio longer than one model pass is cut into overlapping
// passes whose rows are joined, the rows of each overlap averaged.
//
// A value: it changes nothing when used, so copies may spot from any thread at once.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Sonvale/ASR/Core/ASRConstants.hpp"
#include "Sonvale/ASR/CustomVocabulary/CtcModels.hpp"
#include "Sonvale/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale {

struct KeywordDetection {
    CustomVocabularyTerm term;
    /// Mean log-probability per non-wildcard token of the best match.
    float score;
    /// Rows of the matrix that was searched.
    std::int64_t totalFrames;
    /// Frame on which the term's last token was emitted.
    std::int64_t startFrame;
    /// `startFrame` + 1 unless matches were merged.
    std::int64_t endFrame;
    /// Seconds: frame x frame duration.
    double startTime;
    double endTime;

    bool operator==(const KeywordDetection&) const = default;
};

struct SpotKeywordsResult {
    std::vector<KeywordDetection> detections;
    /// Per frame, natural-log probabilities over the CTC vocabulary, blank included.
    std::vector<std::vector<float>> logProbs;
    /// Seconds per row.
    double frameDuration = 0;
    std::int64_t totalFrames = 0;
};

class CtcKeywordSpotter {
public:
    /// Samples per second of the audio the models take: the recogniser's.
    static constexpr std::int64_t sampleRate = ASRConstants::sampleRate;
    /// Samples of one model pass (15 s): the recogniser's fixed audio input.
    static constexpr std::int64_t maxModelSamples = ASRConstants::maxModelSamples;
    /// Samples shared by consecutive passes (2 s).
    static constexpr std::int64_t chunkOverlapSamples = 2 * sampleRate;
    /// Divides the logits before the log-softmax; 1 leaves them as they are.
    static constexpr float temperature = 1.0F;
    /// Subtracted from the blank's log-probability; 0 leaves it as it is.
    static constexpr float blankBias = 0.0F;
    /// Floor of a post-softmax probability before its logarithm: a probability that
    /// underflowed to 0 becomes a very unlikely token instead of minus infinity.
    static constexpr float probabilityFloor = 1e-10F;

    /// `blankId`: index of the CTC blank, the size of the CTC token vocabulary.
    CtcKeywordSpotter(CtcModels models, std::int64_t blankId);

    std::int64_t blankId() const { return blankId_; }

    /// The log-probabilities of the audio and, in vocabulary order, the detections of every
    /// term of at least the vocabulary's minimum length that has CTC (or plain) token ids.
    /// Without `minScore` every term must score -15; with one, each token beyond three lowers
    /// it by 1. Throws ASRError (processingFailed) on a malformed model output and passes on
    /// the model runtime's errors.
    SpotKeywordsResult spotKeywordsWithLogProbs(std::span<const float> audioSamples,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;

    /// One model pass (or the joined passes) over some audio.
    struct CtcLogProbResult {
        std::vector<std::vector<float>> logProbs;
        double frameDuration = 0;
        std::int64_t totalFrames = 0;
        std::int64_t audioSamplesUsed = 0;
    };

    /// The per-frame log-softmax of `values`, divided by the temperature first unless it is 1.
    static std::vector<float> logSoftmax(std::span<const float> values, float temperature);

private:
    CtcLogProbResult computeWithStagedModels(std::span<const float> audioSamples) const;
    CtcLogProbResult computeLogProbsChunked(std::span<const float> audioSamples) const;
    ml::MultiArray prepareAudioArray(std::span<const float> audioSamples) const;
    ml::DictionaryFeatureProvider makeAudioFeatureProvider(const ml::MultiArray& array, std::int64_t length) const;
    ml::DictionaryFeatureProvider makeEncoderInput(const ml::MultiArray& melFeatures,
                                                   std::optional<std::int64_t> melLength) const;
    /// `isProbability`: the head's output is already a softmax.
    std::vector<std::vector<float>> makeLogProbs(const ml::MultiArray& output, bool isProbability) const;
    std::vector<std::vector<float>> trimLogProbs(std::vector<std::vector<float>> logProbs,
                                                 std::int64_t audioSampleCount) const;

    AppLogger logger_{"CtcKeywordSpotter"};
    CtcModels models_;
    std::int64_t blankId_;
};

}  // namespace sonvale
