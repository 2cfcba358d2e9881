/*
 * Adapts the manager to the interface chunked transcription calls, forwarding each call with one
 * model set fixed at construction. The inference and token methods use that set, so token ids are
 * turned into text with the vocabulary loaded alongside the models that produced them; the sample
 * rate is read live from the manager.
 */
#include "Sonvale/ASR/AsrManagerRecognizer.hpp"

#include <utility>

#include "Sonvale/ASR/AsrManager.hpp"

namespace sonvale {

// Takes the manager's set once and delegates, so both ways of constructing end in the same fixed
// set.
AsrManagerRecognizer::AsrManagerRecognizer(AsrManager& manager) : AsrManagerRecognizer(manager, manager.models()) {}

AsrManagerRecognizer::AsrManagerRecognizer(AsrManager& manager, AsrManager::ModelSet models)
    : manager_(manager), models_(std::move(models)) {}

int AsrManagerRecognizer::sampleRate() const { return manager_.config().sampleRate; }

InferenceResult AsrManagerRecognizer::executeMLInferenceWithTimings(const std::vector<float>& samples,
                                                                    TdtDecoderState& decoderState,
                                                                    const DecodingWindow& window,
                                                                    const std::stop_token& stopToken) {
    return manager_.runInference(models_, samples, decoderState, window, stopToken);
}

std::string AsrManagerRecognizer::convertTokensToText(const std::vector<int>& tokenIds) const {
    // The empty list stands for existing timings; only the text half of the returned pair is kept.
    return AsrManager::convertTokens(models_.vocabulary.get(), tokenIds, {}).first;
}

std::vector<TokenTiming> AsrManagerRecognizer::createTokenTimings(const std::vector<int>& tokenIds,
                                                                  const std::vector<int>& timestamps,
                                                                  const std::vector<float>& confidences) const {
    return AsrManager::makeTokenTimings(models_.vocabulary.get(), tokenIds, timestamps, confidences, {});
}

}  // namespace sonvale
