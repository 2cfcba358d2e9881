#pragma once
// What one streamed chunk yields.

#include <optional>

#include "Sonvale/VAD/VadStreamEvent.hpp"
#include "Sonvale/VAD/VadStreamState.hpp"

namespace sonvale {

struct VadStreamResult {
    /// The state to pass with the next chunk.
    VadStreamState state;
    /// At most one event per chunk.
    std::optional<VadStreamEvent> event;
    /// The chunk's speech probability.
    float probability = 0;
};

}  // namespace sonvale
