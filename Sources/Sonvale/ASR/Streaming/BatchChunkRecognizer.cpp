/*
 * Adapts an AsrManager to the streaming interface: the constructor initialises the manager, and
 * every later call is forwarded to it. Decoder state therefore lives in the manager, not here, and
 * each recogniser owns its own manager.
 */
#include "Sonvale/ASR/Streaming/BatchChunkRecognizer.hpp"

namespace sonvale {

BatchChunkRecognizer::BatchChunkRecognizer(const AsrModels& models, const ASRConfig& config) : manager_(config) {
    manager_.initialize(models);
}

StreamingRecognizerFactory BatchChunkRecognizer::factory(AsrModels models, ASRConfig config) {
    // The closure owns the models and configuration, so it can outlive the caller's copies. It
    // passes them on as const references without moving them out, which lets it be called
    // repeatedly.
    return [models = std::move(models), config = std::move(config)]() -> std::unique_ptr<StreamingChunkRecognizer> {
        return std::make_unique<BatchChunkRecognizer>(models, config);
    };
}

void BatchChunkRecognizer::resetDecoderState(AudioSource source) { manager_.resetDecoderState(source); }

StreamingChunkResult BatchChunkRecognizer::transcribeStreamingChunk(const std::vector<float>& samples,
                                                                    AudioSource source,
                                                                    const std::vector<int>& previousTokens,
                                                                    bool isLastChunk, int contextFrames,
                                                                    bool continuedAtEnd) {
    return manager_.transcribeStreamingChunk(samples, source, previousTokens, isLastChunk, contextFrames,
                                             continuedAtEnd);
}

std::string BatchChunkRecognizer::text(const std::vector<int>& tokens) const {
    // Only the text is wanted, so no timings are passed in and just the first part of the returned
    // pair is kept.
    return manager_.convertTokensWithExistingTimings(tokens, {}).first;
}

std::vector<TokenTiming> BatchChunkRecognizer::createTokenTimings(const std::vector<int>& tokens,
                                                                  const std::vector<int>& timestamps,
                                                                  const std::vector<float>& confidences) const {
    return manager_.createTokenTimings(tokens, timestamps, confidences);
}

}  // namespace sonvale
