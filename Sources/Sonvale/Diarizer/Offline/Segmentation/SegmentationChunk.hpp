#pragma once
// One analysed window, handed from the segmentation to the embedding extraction as soon as
// it is computed; and the handler's answer.

#include <cstdint>
#include <vector>

namespace sonvale {

struct SegmentationChunk {
    /// Running index of the window in its call, from 0.
    std::int64_t chunkIndex = 0;
    /// Window start: start sample / sample rate.
    double chunkOffsetSeconds = 0;
    /// Window duration / frames per window.
    double frameDuration = 0;
    /// Per frame, the log-softmax of the model's class scores.
    std::vector<std::vector<float>> logProbs;
    /// Per frame, the activity of local speakers 0, 1, 2, each in [0, 1].
    std::vector<std::vector<float>> speakerWeights;

    friend bool operator==(const SegmentationChunk&, const SegmentationChunk&) = default;
};

enum class SegmentationChunkContinuation {
    proceed,  // keep handing windows to the handler
    stop,     // hand no further windows; the segmentation itself still runs to the end
};

}  // namespace sonvale
