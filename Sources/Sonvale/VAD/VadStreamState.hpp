#pragma once
// Everything a stream remembers between chunks; the caller keeps it and passes it back.

#include <cstdint>
#include <optional>

#include "Sonvale/VAD/VadState.hpp"

namespace sonvale {

struct VadStreamState {
    /// Recurrent state for the next chunk.
    VadState modelState = VadState::initial();
    /// A speech segment is open.
    bool triggered = false;
    /// processedSamples after the first chunk of the pending silence; absent without one.
    std::optional<std::int64_t> tempEndSample;
    /// Samples consumed so far, including the chunk just processed.
    std::int64_t processedSamples = 0;
    /// Where the first chunk of the pending silence began (its true length taken off
    /// tempEndSample), so the end event lies at the silence's start whatever the lengths
    /// of the chunks after it. Absent in a state made without it: the end event then
    /// falls back to tempEndSample minus the current chunk's length.
    std::optional<std::int64_t> tempEndChunkStart;
    /// Sample position of the last speechEnd event; a later speechStart is never placed
    /// before it. Absent until the stream's first end.
    std::optional<std::int64_t> lastSpeechEnd;

    static VadStreamState initial() { return {}; }
    friend bool operator==(const VadStreamState&, const VadStreamState&) = default;
};

}  // namespace sonvale
