#include "Sonvale/ASR/AsrManagerRecognizer.hpp"

#include "Sonvale/ASR/AsrManager.hpp"

namespace sonvale {

int AsrManagerRecognizer::sampleRate() const { return manager_.config().sampleRate; }

InferenceResult AsrManagerRecognizer::executeMLInferenceWithTimings(const std::vector<float>& samples,
                                                                    TdtDecoderState& decoderState,
                                                                    const DecodingWindow& window,
                                                                    const std::stop_token& stopToken) {
    return manager_.executeMLInferenceWithTimings(samples, decoderState, window, stopToken);
}

std::string AsrManagerRecognizer::convertTokensToText(const std::vector<int>& tokenIds) const {
    return manager_.convertTokensWithExistingTimings(tokenIds, {}).first;
}

std::vector<TokenTiming> AsrManagerRecognizer::createTokenTimings(const std::vector<int>& tokenIds,
                                                                  const std::vector<int>& timestamps,
                                                                  const std::vector<float>& confidences) const {
    return manager_.createTokenTimings(tokenIds, timestamps, confidences, {});
}

}  // namespace sonvale
