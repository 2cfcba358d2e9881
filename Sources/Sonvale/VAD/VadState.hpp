#pragma once
// The model's recurrent state carried from one 4096-sample chunk to the next.

#include <vector>

namespace sonvale {

struct VadState {
    /// Samples of the previous chunk prepended to the next one.
    static constexpr int contextLength = 64;
    /// Size of the hidden and of the cell state.
    static constexpr int stateSize = 128;

    /// Hidden state after the previous chunk (128 values; the manager copies at most 128).
    std::vector<float> hiddenState;
    /// Cell state after the previous chunk (128 values).
    std::vector<float> cellState;
    /// The last 64 samples of the previous chunk.
    std::vector<float> context;

    /// 128 zeros, 128 zeros and 64 zeros.
    static VadState initial() {
        return {std::vector<float>(stateSize, 0.0f), std::vector<float>(stateSize, 0.0f),
                std::vector<float>(contextLength, 0.0f)};
    }
    friend bool operator==(const VadState&, const VadState&) = default;
};

}  // namespace sonvale
