#pragma once
// One segment's embedding kept by a speaker: the segment's id, the embedding scaled to unit
// length, and when it was taken.

#include <chrono>
#include <span>
#include <vector>

#include "Sonvale/Shared/UUID.hpp"

namespace sonvale {

struct RawEmbedding {
    using TimePoint = std::chrono::system_clock::time_point;

    UUID segmentId;
    /// Unit length as built (an all-zero embedding stays all zero).
    std::vector<float> embedding;
    TimePoint timestamp;

    /// Stores the embedding L2-normalised.
    RawEmbedding(UUID segmentId, std::span<const float> embedding, TimePoint timestamp);

    /// A record read back as stored (no normalisation), for decoding.
    static RawEmbedding stored(UUID segmentId, std::vector<float> embedding, TimePoint timestamp);

    friend bool operator==(const RawEmbedding&, const RawEmbedding&) = default;

private:
    RawEmbedding() = default;
};

}  // namespace sonvale
