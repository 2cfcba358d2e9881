#pragma once
// The online diarizer's live speaker database: speakers by id, four thresholds and a counter
// that numbers new speakers 1, 2, 3 ... For each speech segment it either attributes the
// embedding to the nearest known speaker (updating it), creates a new speaker, or declines a
// segment too short to found one. It also loads known speakers, inserts or replaces single
// ones, answers lookups and offers maintenance (permanence, merges, removal, moving one
// segment between speakers, statistics).
//
// Thread safety: any thread may call any operation. One reader/writer lock guards the
// speakers and both counters; reads share it, writes hold it alone, and no section enters
// it again. The thresholds are atomics. Speakers go in and come out as copies, so nobody
// changes a stored speaker outside the lock, and caller predicates run outside the lock on
// a snapshot (a predicate may call back into the database); a removal it chose skips a
// speaker that changed after it was judged.
//
// Iteration order (nearest-speaker ties, lists, mergeable pairs) is the ids' ascending text
// order.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Sonvale/Diarizer/Clustering/RawEmbedding.hpp"
#include "Sonvale/Diarizer/Clustering/Speaker.hpp"
#include "Sonvale/Diarizer/Clustering/SpeakerInitializationMode.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/UUID.hpp"

namespace sonvale {

class SpeakerManager {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    using Predicate = std::function<bool(const Speaker&)>;

    /// The only embedding length assignment and known-speaker loading accept.
    static constexpr std::size_t embeddingSize = 256;

    struct SpeakerMatch {
        std::optional<std::string> id;
        /// +infinity when nothing matched.
        float distance;
    };
    struct SpeakerDistance {
        std::string id;
        float distance;
        friend bool operator==(const SpeakerDistance&, const SpeakerDistance&) = default;
    };
    struct MergeablePair {
        std::string speakerToMerge;
        std::string destination;
        friend bool operator==(const MergeablePair&, const MergeablePair&) = default;
    };
    struct GlobalSpeakerStats {
        std::int64_t totalSpeakers;
        float totalDuration;
        /// Mean update count over ten, at most 1.
        float averageConfidence;
        std::int64_t speakersWithHistory;
    };

    /// Thresholds are cosine distances (match below speakerThreshold, update the voice below
    /// embeddingThreshold); durations are seconds.
    SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                   float minEmbeddingUpdateDuration);
    virtual ~SpeakerManager() = default;
    SpeakerManager(const SpeakerManager&) = delete;
    SpeakerManager& operator=(const SpeakerManager&) = delete;

    float speakerThreshold() const { return speakerThreshold_.load(); }
    void setSpeakerThreshold(float value) { speakerThreshold_.store(value); }
    float embeddingThreshold() const { return embeddingThreshold_.load(); }
    void setEmbeddingThreshold(float value) { embeddingThreshold_.store(value); }
    float minSpeechDuration() const { return minSpeechDuration_.load(); }
    void setMinSpeechDuration(float value) { minSpeechDuration_.store(value); }
    /// Kept for callers; no operation here consults it.
    float minEmbeddingUpdateDuration() const { return minEmbeddingUpdateDuration_.load(); }
    void setMinEmbeddingUpdateDuration(float value) { minEmbeddingUpdateDuration_.store(value); }

    /// The number the next new speaker gets, and the largest number handed out or loaded.
    std::int64_t nextSpeakerId() const;
    std::int64_t highestSpeakerId() const;

    // --- Assignment and lookups ---

    /// The matched or newly created speaker (a copy), or nothing when the embedding does not
    /// have `embeddingSize` values, fails the quality check, or matches nobody with too
    /// little speech to found a speaker. `confidence` and `newName` have no effect; an absent
    /// threshold means the database's own.
    virtual std::optional<Speaker> assignSpeaker(std::span<const float> embedding, float speechDuration,
                                                 float confidence = 1.0f,
                                                 std::optional<float> speakerThreshold = std::nullopt,
                                                 const std::optional<std::string>& newName = std::nullopt);
    /// The nearest speaker when its distance is at most the threshold.
    virtual SpeakerMatch findSpeaker(std::span<const float> embedding,
                                     std::optional<float> speakerThreshold = std::nullopt) const;
    /// Every speaker within the threshold, nearest first (ties in iteration order).
    virtual std::vector<SpeakerDistance> findMatchingSpeakers(std::span<const float> embedding,
                                                              std::optional<float> speakerThreshold = std::nullopt) const;
    /// The ids of the speakers the predicate accepts; it runs outside the lock.
    virtual std::vector<std::string> findSpeakers(const Predicate& predicate) const;
    virtual bool hasSpeaker(const std::string& id) const;
    virtual std::int64_t speakerCount() const;
    /// Sorted as texts ("1", "10", "2").
    virtual std::vector<std::string> speakerIds() const;
    virtual std::vector<std::string> permanentSpeakerIds() const;
    /// The sorted ids (not the names).
    std::vector<std::string> getCurrentSpeakerNames() const;
    virtual std::map<std::string, Speaker> getAllSpeakers() const;
    virtual std::vector<Speaker> getSpeakerList() const;
    virtual std::optional<Speaker> getSpeaker(const std::string& id) const;

    // --- Loading and replacing ---

    /// Loads known speakers (copies); one with an embedding of another length, or one that
    /// cannot be measured (no energy, NaN, infinity), is skipped, and kept embeddings of
    /// another length than the main one are dropped. Afterwards the next new id is above
    /// every numeric id stored.
    virtual void initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                         bool preserveIfPermanent);
    /// Replaces the stored speaker's fields (keeping its name, creation time and
    /// permanence) or inserts a new speaker named by its id. A main embedding that cannot be
    /// measured is refused (nothing changes); kept embeddings of another length than the
    /// main one are dropped.
    virtual void upsertSpeaker(const Speaker& speaker);
    struct SpeakerFields {
        std::string id;
        std::vector<float> currentEmbedding;
        float duration = 0;
        std::vector<RawEmbedding> rawEmbeddings;
        std::int64_t updateCount = 1;
        std::optional<TimePoint> createdAt;
        std::optional<TimePoint> updatedAt;
        bool isPermanent = false;
    };
    virtual void upsertSpeaker(const SpeakerFields& fields);
    /// Empties the database, or keeps only its permanent speakers.
    virtual void reset(bool keepIfPermanent);

    // --- Maintenance ---

    virtual void makeSpeakerPermanent(const std::string& id);
    virtual void revokePermanence(const std::string& id);
    virtual void resetPermanentFlags();
    /// The destination absorbs the source, which is removed. Nothing happens for equal or
    /// unknown ids, or a permanent source when stopIfPermanent is set.
    virtual void mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                              const std::optional<std::string>& mergedName, bool stopIfPermanent);
    /// Pairs closer than the threshold; the later speaker merges into the earlier unless the
    /// later one is permanent. Nothing is merged.
    virtual std::vector<MergeablePair> findMergeablePairs(std::optional<float> speakerThreshold,
                                                          bool excludeIfBothPermanent) const;
    virtual void removeSpeaker(const std::string& id, bool keepIfPermanent);
    /// Removes the speakers last updated strictly before the time.
    virtual void removeSpeakersInactive(TimePoint since, bool keepIfPermanent);
    /// The same with the cut-off `seconds` before now.
    virtual void removeSpeakersInactive(double seconds, bool keepIfPermanent);
    /// The predicate runs outside the lock on a snapshot; the speakers it picks that are
    /// still stored, unchanged since, are then removed.
    virtual void removeSpeakers(const Predicate& predicate, bool keepIfPermanent);
    /// The same, never removing a permanent speaker.
    virtual void removeSpeakers(const Predicate& predicate);
    /// Moves one segment's raw embedding to the end of another speaker's list and rebuilds
    /// both main embeddings; the destination keeps at most Speaker::maxRawEmbeddings.
    bool reassignSegment(const UUID& segmentId, const std::string& fromId, const std::string& toId);
    GlobalSpeakerStats getGlobalSpeakerStats() const;

private:
    using Database = std::map<std::string, Speaker>;

    /// The nearest stored speaker's id (null when none) and distance; callers hold the lock.
    std::pair<const std::string*, float> nearestSpeaker(std::span<const float> embedding) const;
    // Callers hold the write lock.
    void updateExistingSpeaker(const std::string& id, std::span<const float> embedding, float duration,
                               float distance);
    std::optional<std::string> createNewSpeaker(std::span<const float> embedding, float duration, float distance);
    void insertOrReplace(Speaker speaker);
    /// Drops the kept embeddings whose length is not the main embedding's (with a warning).
    void dropKeptEmbeddingsOfAnotherLength(Speaker& speaker) const;
    void raiseCountersAbove(std::int64_t value);
    /// The largest numeric id stored, at least 0.
    std::int64_t largestStoredNumericId() const;
    std::vector<std::string> sortedIds(bool permanentOnly) const;
    /// Removes the judged speakers that are still stored unchanged.
    std::vector<std::string> removeChosen(const std::vector<Speaker>& judged, bool keepIfPermanent,
                                          const char* reason);

    AppLogger logger{"SpeakerManager"};
    mutable std::shared_mutex lock;  // guards speakerDatabase, nextSpeakerId_ and highestSpeakerId_
    Database speakerDatabase;
    std::int64_t nextSpeakerId_ = 1;
    std::int64_t highestSpeakerId_ = 0;
    std::atomic<float> speakerThreshold_;
    std::atomic<float> embeddingThreshold_;
    std::atomic<float> minSpeechDuration_;
    std::atomic<float> minEmbeddingUpdateDuration_;
};

}  // namespace sonvale
