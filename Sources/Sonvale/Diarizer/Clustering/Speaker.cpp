/*
 * Keeps one voice's record current as segments arrive, are removed, or another record is absorbed.
 * Changes to the raw embeddings run through recalculateMainEmbedding, which rebuilds the main
 * embedding from that list; updateMainEmbedding then blends the new segment in once more. Nothing
 * here locks, so a shared record needs the caller's own lock.
 */
#include "Sonvale/Diarizer/Clustering/Speaker.hpp"

#include <algorithm>
#include <limits>

#include "Platform/DSP/Vector.hpp"
#include "Platform/Numeric/WholeNumbers.hpp"
#include "Sonvale/Diarizer/Clustering/EmbeddingMath.hpp"
#include "Sonvale/Shared/Signal/VDSPOperations.hpp"

namespace sonvale {
Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name,
                 std::span<const float> currentEmbedding, float duration, std::optional<TimePoint> createdAt,
                 std::optional<TimePoint> updatedAt, bool isPermanent)
    : currentEmbedding(VDSPOperations::l2Normalize(currentEmbedding)), duration(duration), isPermanent(isPermanent),
      id_(id ? std::move(*id) : UUID::random().uuidString()) {
    // Set in the body because name is declared before id_: in the initialiser list it would be
    // built from an id_ that does not exist yet.
    this->name = name ? std::move(*name) : id_;
    const TimePoint now = Clock::now();
    this->createdAt = createdAt.value_or(now);
    this->updatedAt = updatedAt.value_or(now);
}

// Leaves the other fields at their defaults for fromJSON to fill, without the constructor's
// normalising, so stored values come back unchanged.
Speaker::Speaker(Stored, std::string id) : id_(std::move(id)) {}

void Speaker::updateMainEmbedding(float duration, std::span<const float> embedding, UUID segmentId, float alpha) {
    // "Not greater" also turns away a NaN sum; an infinity would pass it and then turn the
    // main embedding into NaN, after which the voice could never be matched again.
    if (!(embeddingmath::sumOfSquares(embedding) > minimumSumOfSquares) || !dsp::allFinite(embedding)) {
        return;
    }
    const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
    addRawEmbedding(RawEmbedding(segmentId, normalized, Clock::now()));
    // The old side of the blend is the mean just rebuilt, which already holds this segment. With
    // [1, 0] kept, [0, 1] arriving and alpha 0.9, the mean is [0.707, 0.707] and the blend,
    // normalised, about [0.654, 0.757].
    if (currentEmbedding.size() == normalized.size()) {
        std::vector<float> blended(normalized.size());
        for (std::size_t i = 0; i < normalized.size(); ++i) {
            blended[i] = currentEmbedding[i] * alpha + (1 - alpha) * normalized[i];
        }
        currentEmbedding = VDSPOperations::l2Normalize(blended);
    }
    this->duration += countedSeconds(duration);
    updatedAt = Clock::now();
    updateCount = numeric::saturatingAdd(updateCount, 1);
}

void Speaker::addRawEmbedding(RawEmbedding entry) {
    if (!(embeddingmath::sumOfSquares(entry.embedding) > minimumSumOfSquares)) return;
    if (rawEmbeddings.size() >= maxRawEmbeddings) rawEmbeddings.erase(rawEmbeddings.begin());
    rawEmbeddings.push_back(std::move(entry));
    recalculateMainEmbedding();
}

void Speaker::recalculateMainEmbedding() {
    const auto mean = embeddingmath::meanOfFirstLength(
        rawEmbeddings, [](const RawEmbedding& entry) -> const std::vector<float>& { return entry.embedding; });
    if (!mean) return;
    currentEmbedding = VDSPOperations::l2Normalize(*mean);
    updatedAt = Clock::now();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const UUID& segmentId) {
    const auto found = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                                    [&](const RawEmbedding& entry) { return entry.segmentId == segmentId; });
    if (found == rawEmbeddings.end()) return std::nullopt;
    // Moved out first, because erase invalidates the iterator.
    RawEmbedding removed = std::move(*found);
    rawEmbeddings.erase(found);
    // After the last entry goes there is no mean, so the main embedding and updatedAt stay as they
    // were.
    recalculateMainEmbedding();
    return removed;
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
    std::vector<RawEmbedding> merged = rawEmbeddings;
    merged.insert(merged.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
    if (merged.size() > maxRawEmbeddings) {
        // The sort is stable, so among equal timestamps this speaker's entries outlive the
        // other's. Lists of 30 and 40 make 70, of which the 20 oldest go.
        std::stable_sort(merged.begin(), merged.end(),
                         [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
        merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(maxRawEmbeddings), merged.end());
    }
    rawEmbeddings = std::move(merged);
    duration += other.duration;
    if (keepName) name = *keepName;
    recalculateMainEmbedding();
    // Needed even after the rebuild, which returns before touching the time when no raw embedding
    // is usable.
    updatedAt = Clock::now();
    // Counts read from stored records may lie anywhere in the 64-bit range.
    updateCount = numeric::saturatingAdd(updateCount, other.updateCount);
}

}  // namespace sonvale
