#pragma once
// What the streaming recogniser needs of a batch recogniser: one window decoded with the
// decoder state of its source, that state reset, and token ids turned into text and
// timings. BatchChunkRecognizer gives these over an AsrManager; tests give their own.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Sonvale/ASR/AudioSource.hpp"
#include "Sonvale/ASR/StreamingChunkResult.hpp"
#include "Sonvale/ASR/TokenTiming.hpp"

namespace sonvale {

class StreamingChunkRecognizer {
public:
    virtual ~StreamingChunkRecognizer() = default;

    /// Zeroes and primes the source's decoder state.
    virtual void resetDecoderState(AudioSource source) = 0;
    /// Decodes one window (AsrManager::transcribeStreamingChunk), resuming after its
    /// `contextFrames` encoder frames of left context. `continuedAtEnd`: the next window
    /// resumes where this one ends (no right context), so a token on its last frames is kept.
    /// A failure leaves the decoder state as the last successful window left it.
    virtual StreamingChunkResult transcribeStreamingChunk(const std::vector<float>& samples, AudioSource source,
                                                          const std::vector<int>& previousTokens, bool isLastChunk,
                                                          int contextFrames, bool continuedAtEnd) = 0;
    /// The text of the tokens: pieces joined, word marks turned into spaces, trimmed.
    virtual std::string text(const std::vector<int>& tokens) const = 0;
    /// One timing per token (frames of 80 ms); empty when the three counts differ.
    virtual std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokens,
                                                       const std::vector<int>& timestamps,
                                                       const std::vector<float>& confidences) const = 0;
};

/// Makes a ready recogniser (models loaded): the stream's start and its recovery call it.
using StreamingRecognizerFactory = std::function<std::unique_ptr<StreamingChunkRecognizer>()>;

}  // namespace sonvale
