/*
 * Does the arithmetic behind speaker matching on embedding vectors: it measures how far two voices
 * are apart, checks an embedding's quality, decides whether a segment belongs to a speaker, and
 * works out the data of new, updated and merged speakers. Nothing here changes its arguments or
 * stores a speaker; list operations return altered copies, which the caller has to put back. New
 * embeddings pass validateEmbedding before they are normalized and blended or appended, and
 * cosineDistance supplies the distances that findClosestSpeaker ranks. Bad input comes back as an
 * empty optional, an infinite distance or a failure reason rather than an exception. The logger is
 * the one object the calls share.
 */
#include "Sonvale/Diarizer/Clustering/SpeakerUtilities.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/DSP/Vector.hpp"
#include "Sonvale/Diarizer/Clustering/EmbeddingMath.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"
#include "Sonvale/Shared/Signal/VDSPOperations.hpp"

namespace sonvale {
namespace {

// Stands for "cannot be compared"; being above every finite threshold, it can never win a "closer
// than" test.
constexpr float infinity = std::numeric_limits<float>::infinity();

// One logger for every call, made on first use (a function-local static is made once even
// when first reached from several threads).
const AppLogger& logger() {
    static const AppLogger shared("SpeakerUtilities");
    return shared;
}

// Makes room for one append by dropping the front entry. With capacity 50, a list of 50 becomes 49
// and is back at 50 after the append, while a list of 53 becomes 52 and ends at 53 again. The
// empty test matters for a capacity of zero or less, where erasing the front of an empty list
// would be undefined.
std::vector<RawEmbedding> withoutFirstWhenFull(const std::vector<RawEmbedding>& list, std::int64_t capacity) {
    std::vector<RawEmbedding> copy = list;
    // One entry only: a list already longer than the capacity stays longer.
    if (!copy.empty() && static_cast<std::int64_t>(copy.size()) >= capacity) copy.erase(copy.begin());
    return copy;
}

}  // namespace

// Each preset spells out its own values: current equals macOS today but does not follow it when
// macOS is edited, and iOS differs only in the first number.
const SpeakerUtilities::AssignmentConfig SpeakerUtilities::AssignmentConfig::macOS{0.65f, 0.45f, 4.0f, 1.0f};
const SpeakerUtilities::AssignmentConfig SpeakerUtilities::AssignmentConfig::iOS{0.55f, 0.45f, 4.0f, 1.0f};
const SpeakerUtilities::AssignmentConfig SpeakerUtilities::AssignmentConfig::current{0.65f, 0.45f, 4.0f, 1.0f};

SpeakerUtilities::SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name,
                                                               float duration, std::vector<float> embedding,
                                                               TimePoint createdAt, TimePoint updatedAt)
    : id(std::move(id)), duration(duration), embedding(std::move(embedding)), createdAt(createdAt), updatedAt(updatedAt) {
    // Set in the body because the parameter id has already been moved from, so the default has to
    // read the member: id "7" without a name gives "Speaker 7". A name that is present but empty
    // is kept as it is.
    this->name = name ? std::move(*name) : "Speaker " + this->id;
}

// Gives 1 minus the cosine similarity, held within 0 to 2, or infinity when the lengths differ or
// a vector is empty or has no energy. For (3,4) and (4,3) the dot product is 24 and both lengths
// are 5, so the similarity is 24/25 = 0.96 and the distance 0.04.
// SpeakerManager::findMergeablePairs tests the result with "<", so neither infinity nor NaN ever
// yields a pair.
float SpeakerUtilities::cosineDistance(std::span<const float> a, std::span<const float> b) {
    if (a.empty() || b.empty() || a.size() != b.size()) {
        logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                       ", b.count=" + std::to_string(b.size()));
        return infinity;
    }
    const float dotProduct = embeddingmath::dot(a, b);
    const float sa = embeddingmath::sumOfSquares(a);
    const float sb = embeddingmath::sumOfSquares(b);
    // Written as a negated ">" so that a NaN sum is caught here along with zero.
    if (!(sa > 0) || !(sb > 0)) {
        logger().warning("Zero magnitude embedding detected");
        return infinity;
    }
    float similarity;
    // For vectors already of about unit length the dot product is itself the similarity, which
    // saves two square roots and a division.
    if (std::fabs(sa - 1) <= unitLengthTolerance && std::fabs(sb - 1) <= unitLengthTolerance) {
        similarity = dotProduct;
    } else {
        const float ra = std::sqrt(sa);
        const float rb = std::sqrt(sb);
        if (!(ra > 0) || !(rb > 0)) {
            logger().warning("Zero magnitude after normalization guard");
            return infinity;
        }
        similarity = dotProduct / (ra * rb);
    }
    if (similarity <= -1) return 2;
    // The argument order matters: std::min returns its first argument when the comparison with NaN
    // is false, so swapping the two would turn NaN into distance 0, a perfect match.
    return 1 - std::min(similarity, 1.0f);  // a NaN similarity passes through as NaN
}

bool SpeakerUtilities::validateEmbedding(std::span<const float> embedding, float minMagnitude) {
    if (embedding.empty()) {
        logger().error("Empty embedding");
        return false;
    }
    const float magnitude = std::sqrt(embeddingmath::sumOfSquares(embedding));
    // A NaN magnitude fails this test too and is logged as low magnitude. An infinite one passes
    // it and is left to the finiteness check below.
    if (!(magnitude > minMagnitude)) {
        logger().warning("Low magnitude embedding: " + shortestString(magnitude));
        return false;
    }
    if (!dsp::allFinite(embedding)) {
        logger().error("Embedding contains NaN or Inf");
        return false;
    }
    return true;
}

// Blends two voices, with alpha as the share of the current one. Both are scaled to unit length
// first, so a louder vector gains no extra weight, and the blend is scaled again because mixing
// shortens it: (1,0) and (0,1) with alpha 0.9 give (0.9, 0.1), of length about 0.906, and finally
// about (0.994, 0.110). Only the new embedding gets the quality check; the current one just has to
// be non-empty and of equal length.
std::optional<std::vector<float>> SpeakerUtilities::updateEmbedding(std::span<const float> current,
                                                                    std::span<const float> newEmbedding, float alpha) {
    if (current.empty() || current.size() != newEmbedding.size() ||
        !validateEmbedding(newEmbedding, minEmbeddingMagnitude)) {
        logger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    const std::vector<float> c = VDSPOperations::l2Normalize(current);
    const std::vector<float> n = VDSPOperations::l2Normalize(newEmbedding);
    std::vector<float> blended(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) blended[i] = c[i] * alpha + (1 - alpha) * n[i];
    return VDSPOperations::l2Normalize(blended);
}

std::optional<std::vector<float>> SpeakerUtilities::averageEmbeddings(
    const std::vector<std::vector<float>>& embeddings) {
    const auto mean =
        embeddingmath::meanOfFirstLength(embeddings, [](const std::vector<float>& v) -> const std::vector<float>& { return v; });
    if (!mean) return std::nullopt;
    return VDSPOperations::l2Normalize(*mean);
}

SpeakerUtilities::ClosestSpeaker SpeakerUtilities::findClosestSpeaker(std::span<const float> embedding,
                                                                      const std::vector<Speaker>& candidates) {
    const Speaker* best = nullptr;
    float bestDistance = infinity;
    for (const auto& candidate : candidates) {
        const float distance = cosineDistance(embedding, candidate.currentEmbedding);
        // Strictly less, so the earlier candidate wins a tie, and candidates at infinite or NaN
        // distance are never chosen.
        if (distance < bestDistance) {
            bestDistance = distance;
            best = &candidate;
        }
    }
    if (!best) return {std::nullopt, infinity};
    return {*best, bestDistance};
}

// Very close matches are assigned whatever their duration; others must also last
// minSegmentDuration. The second flag, for updating the speaker, asks for more. Take limits of
// 0.65 for assignment, 0.45 for update and 4 s for minSpeakerDuration: a 5 s segment at 0.5, if
// not already a very high confidence match, is assigned without an update. A NaN distance fails
// every comparison and ends as "Distance too far".
SpeakerUtilities::AssignmentDecision SpeakerUtilities::shouldAssignSpeaker(float distance, float duration,
                                                                           const AssignmentConfig& config) {
    const float confidence = 1 - distance;
    if (distance < veryHighConfidenceDistance) {
        return {true, duration >= config.minSpeakerDuration, confidence, "Very high confidence match"};
    }
    if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration) {
        return {true, duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate, confidence,
                "Sufficient confidence and duration"};
    }
    if (distance < config.maxDistanceForAssignment) return {false, false, confidence, "Duration too short"};
    return {false, false, confidence, "Distance too far"};
}

SpeakerUtilities::SpeakerCreationResult SpeakerUtilities::validateSpeakerCreation(
    const std::string& id, const std::optional<std::string>& name, float duration, std::span<const float> embedding,
    const AssignmentConfig& config) {
    // The counted value replaces the raw one from here on, so the limit, the failure text and the
    // new speaker's duration agree.
    duration = Speaker::countedSeconds(duration);
    if (duration < config.minSpeakerDuration) {
        return SpeakerCreationFailure{"Duration " + shortestString(duration) + " < minimum " +
                                      shortestString(config.minSpeakerDuration)};
    }
    if (!validateEmbedding(embedding, minEmbeddingMagnitude)) {
        return SpeakerCreationFailure{"Invalid embedding: failed quality checks"};
    }
    // Two separate clock readings, so a new speaker's two times need not be equal.
    const TimePoint createdAt = std::chrono::system_clock::now();
    const TimePoint updatedAt = std::chrono::system_clock::now();
    return SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), createdAt, updatedAt);
}

std::optional<Speaker> SpeakerUtilities::createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                                       float duration, std::span<const float> embedding,
                                                       const AssignmentConfig& config) {
    auto result = validateSpeakerCreation(id, name, duration, embedding, config);
    if (const auto* failure = std::get_if<SpeakerCreationFailure>(&result)) {
        logger().error("Failed to create speaker: " + failure->reason);
        return std::nullopt;
    }
    const auto& params = std::get<SpeakerCreationParams>(result);
    return Speaker(params.id, params.name, params.embedding, params.duration, params.createdAt, params.updatedAt,
                   false);
}

std::optional<SpeakerUtilities::AddedRawEmbedding> SpeakerUtilities::addRawEmbedding(
    const std::vector<RawEmbedding>& list, UUID segmentId, std::span<const float> embedding, TimePoint timestamp,
    std::int64_t maxCapacity) {
    if (!validateEmbedding(embedding, minEmbeddingMagnitude)) {
        logger().warning("Invalid embedding for segment " + segmentId.uuidString());
        return std::nullopt;
    }
    std::vector<RawEmbedding> updated = withoutFirstWhenFull(list, maxCapacity);
    updated.emplace_back(segmentId, VDSPOperations::l2Normalize(embedding), timestamp);
    // Must be read before the list is moved into the result. It becomes true from three entries
    // on; rebuilding the main embedding is left to the caller.
    const bool shouldRecalculate = updated.size() > 2;
    return AddedRawEmbedding{std::move(updated), shouldRecalculate};
}

SpeakerUtilities::RemovedRawEmbedding SpeakerUtilities::removeRawEmbedding(const std::vector<RawEmbedding>& list,
                                                                           const UUID& segmentId) {
    std::vector<RawEmbedding> updated = list;
    const auto found = std::find_if(updated.begin(), updated.end(),
                                    [&](const RawEmbedding& entry) { return entry.segmentId == segmentId; });
    if (found == updated.end()) return {std::move(updated), std::nullopt, false};
    // Copied out first, since erasing shifts later entries into this place and invalidates the
    // iterator. Only the first entry with the id is removed.
    RawEmbedding removed = *found;
    updated.erase(found);
    const bool shouldRecalculate = !updated.empty();
    return {std::move(updated), std::move(removed), shouldRecalculate};
}

std::optional<SpeakerUtilities::SpeakerUpdateResult> SpeakerUtilities::updateSpeakerWithSegment(
    const SegmentUpdate& update) {
    const float segmentDuration = Speaker::countedSeconds(update.segmentDuration);
    if (segmentDuration < update.minSegmentDuration) return std::nullopt;
    if (!validateEmbedding(update.segmentEmbedding, minEmbeddingMagnitude)) return std::nullopt;
    const std::vector<float> normalized = VDSPOperations::l2Normalize(update.segmentEmbedding);
    const TimePoint now = std::chrono::system_clock::now();
    if (!validateEmbedding(normalized, minEmbeddingMagnitude)) {
        logger().warning("Invalid embedding for segment " + update.segmentId.uuidString());
        return std::nullopt;
    }
    std::vector<RawEmbedding> updated =
        withoutFirstWhenFull(update.currentRawEmbeddings, static_cast<std::int64_t>(maxRawEmbeddings));
    updated.emplace_back(update.segmentId, normalized, now);
    // The blended embedding may be absent, when the current main embedding is empty or of another
    // length, and the result still carries the new raw entry and the longer duration. Callers must
    // check it before replacing the main embedding.
    SpeakerUpdateResult result{updateEmbedding(update.currentMainEmbedding, normalized, update.alpha),
                               std::move(updated), update.currentDuration + segmentDuration, false};
    // Counted on the result's list because the local one has been moved from.
    result.shouldRecalculate = result.updatedRawEmbeddings.size() > 2;
    return result;
}

SpeakerUtilities::MergedSpeakers SpeakerUtilities::mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw,
                                                                 float speaker1Duration,
                                                                 const std::vector<RawEmbedding>& speaker2Raw,
                                                                 float speaker2Duration, std::int64_t maxCapacity) {
    std::vector<RawEmbedding> merged = speaker1Raw;
    merged.insert(merged.end(), speaker2Raw.begin(), speaker2Raw.end());
    // Only an overfull list is sorted, newest first, and cut: 30 and 30 entries with capacity 50
    // keep the 50 newest. Equal timestamps keep speaker1's entries ahead, as the sort is stable. A
    // list that fits stays in its joined order.
    if (static_cast<std::int64_t>(merged.size()) > maxCapacity) {
        std::stable_sort(merged.begin(), merged.end(),
                         [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
        // A negative capacity counts as 0; otherwise the iterator would point before the
        // beginning.
        merged.erase(merged.begin() + std::max<std::int64_t>(maxCapacity, 0), merged.end());
    }
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(merged.size());
    for (const auto& entry : merged) embeddings.push_back(entry.embedding);
    // The average covers just the kept entries, while the duration sums both speakers in full. The
    // vectors were copied beforehand because the list is moved away before the average is taken.
    return {std::move(merged), speaker1Duration + speaker2Duration, averageEmbeddings(embeddings)};
}

}  // namespace sonvale
