#pragma once
// The embedding arithmetic and speaker bookkeeping rules of the online diarizer, as
// stateless functions: nothing passed in is changed, everything comes back as a result.
// Safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "Sonvale/Diarizer/Clustering/RawEmbedding.hpp"
#include "Sonvale/Diarizer/Clustering/Speaker.hpp"
#include "Sonvale/Shared/UUID.hpp"

namespace sonvale {

struct SpeakerUtilities {
    using TimePoint = std::chrono::system_clock::time_point;

    SpeakerUtilities() = delete;

    /// Thresholds of the assignment decision.
    struct AssignmentConfig {
        /// Cosine distance: a segment joins an existing speaker only below this.
        float maxDistanceForAssignment;
        /// Cosine distance: the speaker's embedding may also be updated at or below this.
        float maxDistanceForUpdate;
        /// Seconds of speech needed to create a speaker or to update its embedding.
        float minSpeakerDuration;
        /// Seconds a segment must last to be assigned, unless its distance is below 0.2.
        float minSegmentDuration;

        static const AssignmentConfig macOS;
        static const AssignmentConfig iOS;
        /// The desktop preset (the `macOS` values).
        static const AssignmentConfig current;
    };

    struct AssignmentDecision {
        bool shouldAssign;
        bool shouldUpdate;
        /// 1 − distance.
        float confidence;
        std::string reason;
    };

    struct SpeakerCreationParams {
        std::string id;
        std::string name;
        float duration;
        std::vector<float> embedding;
        TimePoint createdAt;
        TimePoint updatedAt;

        /// No name: "Speaker <id>". The embedding is stored as given.
        SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                              std::vector<float> embedding, TimePoint createdAt, TimePoint updatedAt);
    };

    /// Either the parameters of a valid speaker or the reason it cannot be made.
    struct SpeakerCreationFailure {
        std::string reason;
    };
    using SpeakerCreationResult = std::variant<SpeakerCreationParams, SpeakerCreationFailure>;

    struct SpeakerUpdateResult {
        /// Absent when no moving average could be formed.
        std::optional<std::vector<float>> updatedMainEmbedding;
        std::vector<RawEmbedding> updatedRawEmbeddings;
        float updatedDuration;
        bool shouldRecalculate;
    };

    struct ClosestSpeaker {
        std::optional<Speaker> speaker;
        /// +infinity when none.
        float distance;
    };

    struct AddedRawEmbedding {
        std::vector<RawEmbedding> updated;
        bool shouldRecalculate;
    };

    struct RemovedRawEmbedding {
        std::vector<RawEmbedding> updated;
        std::optional<RawEmbedding> removed;
        bool shouldRecalculate;
    };

    struct MergedSpeakers {
        std::vector<RawEmbedding> mergedRaw;
        float mergedDuration;
        std::optional<std::vector<float>> newMainEmbedding;
    };

    /// Every quality check here asks at least this L2 norm.
    static constexpr float minEmbeddingMagnitude = 0.1f;
    /// Below this distance a match counts as of very high confidence.
    static constexpr float veryHighConfidenceDistance = 0.2f;
    /// Squared norms within this of 1 are taken as unit length.
    static constexpr float unitLengthTolerance = 0.001f;
    /// The raw embeddings kept by updateSpeakerWithSegment.
    static constexpr std::size_t maxRawEmbeddings = 50;

    /// In [0, 2]; +infinity for empty, mismatched or zero-length vectors; NaN stays NaN.
    static float cosineDistance(std::span<const float> a, std::span<const float> b);
    /// Non-empty, L2 norm above minMagnitude, every value finite.
    static bool validateEmbedding(std::span<const float> embedding, float minMagnitude);
    /// The normalised blend alpha × current + (1 − alpha) × new of both normalised inputs.
    static std::optional<std::vector<float>> updateEmbedding(std::span<const float> current,
                                                             std::span<const float> newEmbedding, float alpha);
    /// The normalised mean of the embeddings of the first one's length that hold only finite
    /// values; nothing when there is none.
    static std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);
    /// The first candidate of smallest distance (strictly smaller replaces).
    static ClosestSpeaker findClosestSpeaker(std::span<const float> embedding, const std::vector<Speaker>& candidates);
    static AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config);
    /// A duration that is no length of time (NaN, infinite, negative) counts as none here and
    /// in createSpeaker and updateSpeakerWithSegment.
    static SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                                         float duration, std::span<const float> embedding,
                                                         const AssignmentConfig& config);
    /// A new speaker (not stored anywhere), or nothing when the creation checks fail.
    static std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                                float duration, std::span<const float> embedding,
                                                const AssignmentConfig& config);
    static std::optional<AddedRawEmbedding> addRawEmbedding(const std::vector<RawEmbedding>& list, UUID segmentId,
                                                            std::span<const float> embedding, TimePoint timestamp,
                                                            std::int64_t maxCapacity);
    static RemovedRawEmbedding removeRawEmbedding(const std::vector<RawEmbedding>& list, const UUID& segmentId);

    struct SegmentUpdate {
        std::span<const float> currentMainEmbedding;
        const std::vector<RawEmbedding>& currentRawEmbeddings;
        float currentDuration;
        float segmentDuration;
        std::span<const float> segmentEmbedding;
        UUID segmentId;
        float alpha;
        float minSegmentDuration;
    };
    /// A speaker's state after one more segment, computed without touching the speaker.
    static std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(const SegmentUpdate& update);
    static MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                                        const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                                        std::int64_t maxCapacity);
};

}  // namespace sonvale
