#pragma once
// The result of one decoding call.

#include <optional>
#include <vector>

#include "Sonvale/ASR/TDT/TdtDecoderState.hpp"

namespace sonvale {

struct TdtHypothesis {
    /// Sum of the emitted tokens' confidences; 0 when nothing was emitted.
    float score = 0;
    /// Emitted token ids, in emission order.
    std::vector<int> ySequence;
    /// A copy of the decoder state (it shares the caller's LSTM arrays).
    std::optional<TdtDecoderState> decState;
    /// Per token, the absolute encoder frame (80 ms each) at which it was emitted.
    std::vector<int> timestamps;
    /// Per-token durations in frames; the decoder leaves it empty.
    std::vector<int> tokenDurations;
    /// Per token, its confidence in [0, 1].
    std::vector<float> tokenConfidences;
    /// The last emitted token; absent when nothing was emitted.
    std::optional<int> lastToken;

    bool isEmpty() const { return ySequence.empty(); }
};

}  // namespace sonvale
