/*
 * Builds the stored embedding records, either scaled to unit length or exactly as read back.
 */
#include "Sonvale/Diarizer/Clustering/RawEmbedding.hpp"

#include "Sonvale/Shared/Signal/VDSPOperations.hpp"

namespace sonvale {

// An embedding of 3, 4 has length 5 and is kept as 0.6, 0.8.
RawEmbedding::RawEmbedding(UUID segmentId, std::span<const float> embedding, TimePoint timestamp)
    : segmentId(segmentId), embedding(VDSPOperations::l2Normalize(embedding)), timestamp(timestamp) {}

RawEmbedding RawEmbedding::stored(UUID segmentId, std::vector<float> embedding, TimePoint timestamp) {
    RawEmbedding entry;
    entry.segmentId = segmentId;
    entry.embedding = std::move(embedding);
    entry.timestamp = timestamp;
    return entry;
}

}  // namespace sonvale
