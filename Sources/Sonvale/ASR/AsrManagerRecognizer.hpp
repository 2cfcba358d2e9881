#pragma once
// The manager as chunked transcription sees it: its single-window pass and token
// conversion behind the chunk processor's recogniser interface. The road runs one way:
// the manager hands this to the ChunkProcessor, which knows only the interface.
//
//   AsrManagerRecognizer recognizer(manager);
//   ASRResult result = processor.process(recognizer, startTime, progress, stopToken);

#include <stop_token>
#include <string>
#include <vector>

#include "Sonvale/ASR/AsrManager.hpp"
#include "Sonvale/ASR/ChunkProcessor.hpp"

namespace sonvale {

class AsrManagerRecognizer final : public ChunkProcessor::Recognizer {
public:
    /// `manager` must outlive the recogniser. Every chunk runs on the models and vocabulary
    /// the manager holds now, whatever initialize() or cleanup() does meanwhile.
    explicit AsrManagerRecognizer(AsrManager& manager);
    /// Over a set of the manager's models taken earlier.
    AsrManagerRecognizer(AsrManager& manager, AsrManager::ModelSet models);

    /// The manager's configured sample rate.
    int sampleRate() const override;
    /// AsrManager::executeMLInferenceWithTimings with the recogniser's models.
    InferenceResult executeMLInferenceWithTimings(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                                  const DecodingWindow& window,
                                                  const std::stop_token& stopToken) override;
    /// The text of AsrManager::convertTokensWithExistingTimings.
    std::string convertTokensToText(const std::vector<int>& tokenIds) const override;
    /// AsrManager::createTokenTimings without durations.
    std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                                               const std::vector<float>& confidences) const override;

private:
    AsrManager& manager_;
    AsrManager::ModelSet models_;
};

}  // namespace sonvale
