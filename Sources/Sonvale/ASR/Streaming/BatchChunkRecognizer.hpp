#pragma once
// The streaming recogniser's own batch recogniser: an AsrManager made with the stream's
// configuration over the models the stream was started with.

#include <memory>

#include "Sonvale/ASR/AsrManager.hpp"
#include "Sonvale/ASR/AsrModels.hpp"
#include "Sonvale/ASR/Core/ASRConfig.hpp"
#include "Sonvale/ASR/Streaming/StreamingChunkRecognizer.hpp"

namespace sonvale {

class BatchChunkRecognizer final : public StreamingChunkRecognizer {
public:
    /// A new AsrManager with `config`, initialised with `models`.
    BatchChunkRecognizer(const AsrModels& models, const ASRConfig& config);

    /// A factory that makes a new one over the same models each time it is called.
    static StreamingRecognizerFactory factory(AsrModels models, ASRConfig config);

    void resetDecoderState(AudioSource source) override;
    StreamingChunkResult transcribeStreamingChunk(const std::vector<float>& samples, AudioSource source,
                                                  const std::vector<int>& previousTokens, bool isLastChunk,
                                                  int contextFrames, bool continuedAtEnd) override;
    std::string text(const std::vector<int>& tokens) const override;
    std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokens, const std::vector<int>& timestamps,
                                               const std::vector<float>& confidences) const override;

private:
    AsrManager manager_;
};

}  // namespace sonvale
