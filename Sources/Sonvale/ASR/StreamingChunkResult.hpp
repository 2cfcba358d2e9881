#pragma once
// What one window of the sliding-window streaming recogniser yields.

#include <vector>

namespace sonvale {

struct StreamingChunkResult {
    std::vector<int> tokens;          // new token ids, without those repeating accepted ones
    std::vector<int> timestamps;      // per token, encoder frames from the start of the window
    std::vector<float> confidences;   // per token, in [0, 1]
    int encoderSequenceLength = 0;    // frames the encoder produced for the window

    bool operator==(const StreamingChunkResult&) const = default;
};

}  // namespace sonvale
