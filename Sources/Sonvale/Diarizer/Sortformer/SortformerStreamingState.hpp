#pragma once
// The diarizer's memory of the stream, fed back into the model with every chunk: a speaker
// cache of long-term representative frames, a FIFO of recent frames (both as pre-encoder
// embeddings, frame-major, preEncoderDims values per frame), their speaker predictions
// (numSpeakers per frame) and a running mean of the embeddings of silent frames.

#include <cstdint>
#include <optional>
#include <vector>

#include "Sonvale/Diarizer/Core/SortformerConfig.hpp"

namespace sonvale {

struct SortformerStreamingState {
    std::vector<float> spkcache;                     // spkcacheLength × preEncoderDims
    std::int64_t spkcacheLength = 0;                 // frames in the speaker cache
    std::optional<std::vector<float>> spkcachePreds; // absent until the cache first overflows
    std::vector<float> fifo;                         // fifoLength × preEncoderDims
    std::int64_t fifoLength = 0;                     // frames in the FIFO
    std::optional<std::vector<float>> fifoPreds;     // absent until the first chunk was added
    std::vector<float> meanSilenceEmbedding;         // preEncoderDims values
    std::int64_t silenceFrameCount = 0;              // frames averaged into meanSilenceEmbedding

    /// Empty cache and FIFO with room for their steady-state size reserved up front, so that
    /// appends do not reallocate; a zero silence embedding.
    explicit SortformerStreamingState(const SortformerConfig& config);

    /// Releases everything, the silence embedding included (it becomes empty, not zeros): a
    /// state cleaned up must be recreated before it is used again.
    void cleanup();
};

}  // namespace sonvale
