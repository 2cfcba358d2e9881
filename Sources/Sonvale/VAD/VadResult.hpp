#pragma once
// What one processed chunk yields.

#include "Sonvale/VAD/VadState.hpp"

namespace sonvale {

struct VadResult {
    /// The model's speech probability for the chunk.
    float probability = 0;
    /// probability >= the manager's defaultThreshold, fixed when the result was made.
    bool isVoiceActive = false;
    /// Wall-clock seconds the manager spent on the chunk.
    double processingTime = 0;
    /// The state to pass with the next chunk.
    VadState outputState;
};

}  // namespace sonvale
