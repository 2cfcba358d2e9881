#pragma once
// One voice known to the online diarizer: its id and name, a unit-length main embedding that
// stands for the voice, the seconds of speech attributed to it and the latest per-segment
// embeddings (at most `maxRawEmbeddings`, oldest first) from which the main embedding is
// rebuilt.
//
// A plain value: the speaker database keeps its own copies and hands out copies, so a
// caller's changes never reach the database behind its lock. Not safe for concurrent changes.
//
// Equality and hashing look at the id alone.

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Sonvale/Diarizer/Clustering/RawEmbedding.hpp"
#include "Sonvale/Diarizer/Clustering/SendableSpeaker.hpp"
#include "Sonvale/Shared/UUID.hpp"

namespace sonvale {

class Speaker {
public:
    using Clock = std::chrono::system_clock;
    using TimePoint = Clock::time_point;

    /// The most raw embeddings the record's own operations keep.
    static constexpr std::size_t maxRawEmbeddings = 50;
    /// An embedding whose sum of squares is not above this carries no voice and is ignored.
    static constexpr float minimumSumOfSquares = 0.01f;

    /// Seconds of speech as they count towards a speaker: a value that is no length of time
    /// (NaN, infinite, negative) counts as none. Added to a total, a NaN or an infinity
    /// would stay there for good (and the record could not be written), a negative value
    /// would shrink it.
    static float countedSeconds(float seconds) {
        return std::isfinite(seconds) && seconds > 0 ? seconds : 0.0f;
    }

    /// No id: a fresh random UUID's text. No name: the id. The embedding is stored
    /// L2-normalised; the times default to one "now" reading. Update count 1, no raw embeddings.
    Speaker(std::optional<std::string> id, std::optional<std::string> name, std::span<const float> currentEmbedding,
            float duration = 0, std::optional<TimePoint> createdAt = std::nullopt,
            std::optional<TimePoint> updatedAt = std::nullopt, bool isPermanent = false);

    const std::string& id() const { return id_; }

    std::string name;
    std::vector<float> currentEmbedding;
    /// Seconds of speech attributed to the speaker.
    float duration = 0;
    TimePoint createdAt;
    TimePoint updatedAt;
    std::int64_t updateCount = 1;
    std::vector<RawEmbedding> rawEmbeddings;
    /// Protects the speaker from removal, overwriting and merging away where an operation asks.
    bool isPermanent = false;

    /// Adds the segment's embedding as a raw embedding, then blends the rebuilt main
    /// embedding with it (alpha weighs the old one), adds the duration, refreshes updatedAt
    /// and counts the update (a duration that is no length of time adds nothing). An
    /// embedding without energy, or holding a NaN or an infinity, changes nothing at all.
    void updateMainEmbedding(float duration, std::span<const float> embedding, UUID segmentId, float alpha);
    /// Keeps the entry (dropping the oldest one when the list is full) and rebuilds the main
    /// embedding; an entry without energy is ignored.
    void addRawEmbedding(RawEmbedding entry);
    /// The normalised mean of the raw embeddings of the first one's length that hold only
    /// finite values; nothing when there is none.
    void recalculateMainEmbedding();
    /// Removes the first raw embedding of this segment and rebuilds the main embedding.
    std::optional<RawEmbedding> removeRawEmbedding(const UUID& segmentId);
    /// Absorbs another speaker: both raw lists (the newest 50 when longer, newest first),
    /// its duration and update count; `keepName` replaces the name when given.
    void mergeWith(const Speaker& other, const std::optional<std::string>& keepName);

    SendableSpeaker toSendable() const { return SendableSpeaker(*this); }

    /// A JSON object under "id", "name", "currentEmbedding", "duration", "createdAt",
    /// "updatedAt", "updateCount", "rawEmbeddings" ("segmentId", "embedding", "timestamp"
    /// each) and "isPermanent", in this order. Times are seconds since 1970-01-01 UTC, ids
    /// of segments their upper-case text.
    std::string toJSON() const;
    /// Reads that form; every key is required and values are taken as stored. Throws
    /// DiarizerCodingError naming what is missing or malformed.
    static Speaker fromJSON(std::string_view json);

    friend bool operator==(const Speaker& a, const Speaker& b) { return a.id_ == b.id_; }

private:
    struct Stored {};
    Speaker(Stored, std::string id);

    std::string id_;
};

}  // namespace sonvale

template <>
struct std::hash<sonvale::Speaker> {
    std::size_t operator()(const sonvale::Speaker& speaker) const noexcept {
        return std::hash<std::string>{}(speaker.id());
    }
};
