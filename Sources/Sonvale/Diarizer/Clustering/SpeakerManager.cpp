/*
 * Recognises returning voices by comparing each segment's embedding with the stored speakers' main
 * embeddings, then updates the nearest one or founds a new one. The speaker map and the two id
 * counters share one lock: lookups take it shared and hand out copies, while assigning, loading,
 * upserting and resetting take it exclusively. The private helpers that touch the map or counters
 * do not lock, so their callers must already hold it. The counters follow the numeric ids in the
 * map, so that new speakers get numbers not yet stored.
 */
#include "Sonvale/Diarizer/Clustering/SpeakerManager.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "Sonvale/Diarizer/Clustering/EmbeddingMath.hpp"
#include "Sonvale/Diarizer/Clustering/SpeakerUtilities.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"
#include "Sonvale/Shared/Signal/AudioValidation.hpp"
#include "Sonvale/Shared/Signal/VDSPOperations.hpp"

namespace sonvale {
namespace {

constexpr std::int64_t largestId = std::numeric_limits<std::int64_t>::max();
// Weight of the old main embedding when a segment updates a speaker.
constexpr float embeddingUpdateAlpha = 0.9f;

// Stays at the largest value instead of overflowing, which is undefined for signed integers.
// createNewSpeaker copes with the repeated number by checking the map.
std::int64_t plusOne(std::int64_t value) { return value == largestId ? largestId : value + 1; }

// Whether a stored main embedding can be measured against a segment at all. One without
// energy, holding a NaN or an infinity, or too large for its sum of squares (any of which
// leaves that sum no positive finite number) is at no distance from any voice: its speaker
// would be matched by no one.
bool canBeCompared(std::span<const float> embedding) {
    // A component of 1e20, for example, squares to 1e40, beyond what a float holds, so the sum is
    // infinite and the embedding is refused.
    const float sumOfSquares = embeddingmath::sumOfSquares(embedding);
    return sumOfSquares > 0 && std::isfinite(sumOfSquares);
}

}  // namespace

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : speakerThreshold_(speakerThreshold),
      embeddingThreshold_(embeddingThreshold),
      minSpeechDuration_(minSpeechDuration),
      minEmbeddingUpdateDuration_(minEmbeddingUpdateDuration) {}

std::int64_t SpeakerManager::nextSpeakerId() const {
    std::shared_lock reading(lock);
    return nextSpeakerId_;
}

std::int64_t SpeakerManager::highestSpeakerId() const {
    std::shared_lock reading(lock);
    return highestSpeakerId_;
}

// The caller must hold the lock and finish with the returned pointer before releasing it, because
// it points at a key inside the map. An empty database gives a null pointer and an infinite
// distance.
std::pair<const std::string*, float> SpeakerManager::nearestSpeaker(std::span<const float> embedding) const {
    // Strictly smaller replaces: the first of equally close speakers wins, NaN never does.
    const std::string* bestId = nullptr;
    float bestDistance = std::numeric_limits<float>::infinity();
    // Runs in text order of the ids, so with equal distances "10" wins over "2".
    for (const auto& [id, speaker] : speakerDatabase) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (distance < bestDistance) {
            bestDistance = distance;
            bestId = &id;
        }
    }
    return {bestId, bestDistance};
}

// Matches a segment to a stored speaker, or founds one when nobody is near enough and the segment
// is long enough. The result is a copy of the speaker after the change, or nothing when the
// embedding is refused, the segment is too short or no id is left.
std::optional<Speaker> SpeakerManager::assignSpeaker(std::span<const float> embedding, float speechDuration,
                                                     float /*confidence*/, std::optional<float> speakerThreshold,
                                                     const std::optional<std::string>& /*newName*/) {
    if (embedding.size() != embeddingSize) {
        logger.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return std::nullopt;
    }
    // An embedding without a voice in it (all zero, NaN, infinite) matches nobody and would
    // only found a speaker that nothing can ever match again.
    if (!AudioValidation().validateEmbedding(embedding)) {
        logger.error("Invalid embedding: failed quality checks");
        return std::nullopt;
    }
    // A duration that is no length of time counts as none (an infinite one would also found
    // a speaker).
    speechDuration = Speaker::countedSeconds(speechDuration);
    // Normalised before the lock is taken, which keeps this work out of the exclusive section.
    const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
    const float threshold = speakerThreshold.value_or(this->speakerThreshold());

    // Held exclusively from the search to the update or insertion. If it were released in between,
    // two threads hearing the same new voice could both find no match and each found a speaker.
    std::unique_lock writing(lock);
    const auto [bestId, bestDistance] = nearestSpeaker(normalized);
    // A distance equal to the threshold is not a match here. A match needs no minimum duration:
    // even a very short segment is credited to a known speaker.
    if (bestId && bestDistance < threshold) {
        const std::string id = *bestId;
        updateExistingSpeaker(id, normalized, speechDuration, bestDistance);
        const auto stored = speakerDatabase.find(id);
        if (stored == speakerDatabase.end()) return std::nullopt;
        return stored->second;
    }
    // Only founding a speaker needs enough speech. An empty database always leads here, since
    // there is no nearest id.
    if (speechDuration >= minSpeechDuration()) {
        const auto id = createNewSpeaker(normalized, speechDuration, bestDistance);
        if (!id) return std::nullopt;
        // The lookup cannot fail, because the speaker was inserted under the lock that is still
        // held.
        return speakerDatabase.at(*id);
    }
    logger.debug("Audio segment too short (" + shortestString(speechDuration) + "s) to create new speaker");
    return std::nullopt;
}

// Needs the lock held exclusively. Two thresholds make two bands: with 0.45 for embeddings and
// 0.65 for speakers, a distance of 0.3 reshapes the main embedding, while 0.5 still belongs to the
// speaker but only adds its seconds.
void SpeakerManager::updateExistingSpeaker(const std::string& id, std::span<const float> embedding, float duration,
                                           float distance) {
    const auto found = speakerDatabase.find(id);
    if (found == speakerDatabase.end()) {
        logger.error("Speaker " + id + " not found in database");
        return;
    }
    Speaker& speaker = found->second;
    if (distance < embeddingThreshold()) {
        if (embeddingmath::sumOfSquares(embedding) > Speaker::minimumSumOfSquares) {
            // No segment id reaches this method, so the raw embedding is filed under a random one.
            speaker.updateMainEmbedding(duration, embedding, UUID::random(), embeddingUpdateAlpha);
        }
    } else {
        // The main embedding, raw list and update count stay untouched, so a doubtful segment
        // cannot pull the voice away. The duration needs no check, as assignSpeaker has already
        // passed it through countedSeconds.
        speaker.duration += duration;
        speaker.updatedAt = std::chrono::system_clock::now();
    }
}

// Needs the lock held exclusively. With the next id at 3 and "3" and "4" already stored, the new
// speaker becomes "5" and the next id 6.
std::optional<std::string> SpeakerManager::createNewSpeaker(std::span<const float> embedding, float duration,
                                                            float distance) {
    // A number already stored as an id (a loaded or inserted speaker) is passed over: a new
    // speaker never replaces a stored one.
    std::int64_t number = nextSpeakerId_;
    while (speakerDatabase.contains(std::to_string(number))) {
        // Tested before the increment, which would overflow at the largest value.
        if (number == largestId) {
            logger.error("No speaker id left to give a new speaker");
            return std::nullopt;
        }
        ++number;
    }
    const std::string id = std::to_string(number);
    nextSpeakerId_ = plusOne(number);
    highestSpeakerId_ = std::max(highestSpeakerId_, number);

    const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
    const auto now = std::chrono::system_clock::now();
    Speaker speaker(id, "Speaker " + id, normalized, duration, now, now, false);
    // The founding segment also becomes the first raw embedding. Without it, the first later
    // update would rebuild the main embedding from that later segment alone and forget the voice
    // the speaker was founded on.
    speaker.addRawEmbedding(RawEmbedding(UUID::random(), normalized, std::chrono::system_clock::now()));
    speakerDatabase.insert_or_assign(id, std::move(speaker));
    logger.info("Created new speaker " + id + " (distance to closest: " + shortestString(distance) + ")");
    return id;
}

SpeakerManager::SpeakerMatch SpeakerManager::findSpeaker(std::span<const float> embedding,
                                                         std::optional<float> speakerThreshold) const {
    const float threshold = speakerThreshold.value_or(this->speakerThreshold());
    std::shared_lock reading(lock);
    const auto [bestId, bestDistance] = nearestSpeaker(embedding);
    // A distance equal to the threshold counts as a match here. The id is copied into the result
    // while the lock still protects the key it points at.
    if (bestId && bestDistance <= threshold) return {*bestId, bestDistance};
    return {std::nullopt, std::numeric_limits<float>::infinity()};
}

std::vector<SpeakerManager::SpeakerDistance> SpeakerManager::findMatchingSpeakers(
    std::span<const float> embedding, std::optional<float> speakerThreshold) const {
    const float threshold = speakerThreshold.value_or(this->speakerThreshold());
    std::vector<SpeakerDistance> matches;
    {
        // The block releases the lock before sorting, which works on copied ids and distances
        // only.
        std::shared_lock reading(lock);
        for (const auto& [id, speaker] : speakerDatabase) {
            const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
            // A NaN distance fails this test and is left out, which also keeps the sort's
            // comparison well defined.
            if (distance <= threshold) matches.push_back({id, distance});
        }
    }
    // Nearest first; the stable sort leaves equally distant speakers in text order of their ids.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const SpeakerDistance& a, const SpeakerDistance& b) { return a.distance < b.distance; });
    return matches;
}

std::vector<std::string> SpeakerManager::findSpeakers(const Predicate& predicate) const {
    std::vector<std::string> ids;
    // The predicate runs on copies with no lock held, so it may itself call the manager without
    // deadlocking. The database can change meanwhile, so a returned id may already be gone.
    for (const Speaker& speaker : getSpeakerList()) {
        if (predicate(speaker)) ids.push_back(speaker.id());
    }
    return ids;
}

bool SpeakerManager::hasSpeaker(const std::string& id) const {
    std::shared_lock reading(lock);
    return speakerDatabase.contains(id);
}

std::int64_t SpeakerManager::speakerCount() const {
    std::shared_lock reading(lock);
    return static_cast<std::int64_t>(speakerDatabase.size());
}

// Text order is not number order: "10" comes before "2".
std::vector<std::string> SpeakerManager::sortedIds(bool permanentOnly) const {
    std::vector<std::string> ids;
    std::shared_lock reading(lock);
    for (const auto& [id, speaker] : speakerDatabase) {
        if (!permanentOnly || speaker.isPermanent) ids.push_back(id);
    }
    return ids;  // the map keeps its keys in ascending text order
}

std::vector<std::string> SpeakerManager::speakerIds() const { return sortedIds(false); }
std::vector<std::string> SpeakerManager::permanentSpeakerIds() const { return sortedIds(true); }
// Returns the ids, not the name fields of the speakers.
std::vector<std::string> SpeakerManager::getCurrentSpeakerNames() const { return speakerIds(); }

std::map<std::string, Speaker> SpeakerManager::getAllSpeakers() const {
    std::shared_lock reading(lock);
    return speakerDatabase;
}

std::vector<Speaker> SpeakerManager::getSpeakerList() const {
    std::vector<Speaker> speakers;
    std::shared_lock reading(lock);
    speakers.reserve(speakerDatabase.size());
    for (const auto& entry : speakerDatabase) speakers.push_back(entry.second);
    return speakers;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
    std::shared_lock reading(lock);
    const auto found = speakerDatabase.find(id);
    if (found == speakerDatabase.end()) return std::nullopt;
    return found->second;
}

// Needs the lock held. Ids that are not numbers are passed over: "7" and "guest" give 7. With no
// numeric id the result is 0, which makes the next id 1.
std::int64_t SpeakerManager::largestStoredNumericId() const {
    std::int64_t largest = 0;
    for (const auto& entry : speakerDatabase) {
        if (const auto value = decimalKey(entry.first)) largest = std::max(largest, *value);
    }
    return largest;
}

// Only ever raises. With the highest at 4 and the next at 5, a value of 9 moves them to 9 and 10,
// while a value of 2 changes neither.
void SpeakerManager::raiseCountersAbove(std::int64_t value) {
    highestSpeakerId_ = std::max(highestSpeakerId_, value);
    nextSpeakerId_ = std::max(nextSpeakerId_, plusOne(value));
}

void SpeakerManager::insertOrReplace(Speaker speaker) {
    // Copied first, because id() returns a reference into the speaker that the next line moves
    // from.
    const std::string id = speaker.id();
    speakerDatabase.insert_or_assign(id, std::move(speaker));
}

// Measures against the speaker's current main embedding, so that must be set to its final value
// before this is called.
void SpeakerManager::dropKeptEmbeddingsOfAnotherLength(Speaker& speaker) const {
    // The main embedding is rebuilt from the kept embeddings of the first one's length: one
    // of another length (from another embedding model) at the front would, at the voice's
    // first update, give the speaker a main embedding no incoming segment can be compared
    // with, and the voice would found a second speaker from then on.
    const std::size_t length = speaker.currentEmbedding.size();
    std::size_t dropped = 0;
    std::size_t foreignLength = 0;
    std::erase_if(speaker.rawEmbeddings, [&](const RawEmbedding& entry) {
        if (entry.embedding.size() == length) return false;
        // Only the first dropped entry sets the length, so the warning names that one even when
        // several lengths were dropped.
        if (dropped++ == 0) foreignLength = entry.embedding.size();
        return true;
    });
    if (dropped == 0) return;
    logger.warning("Dropping " + std::to_string(dropped) + " kept embeddings of speaker " + speaker.id() +
                   " - invalid embedding size: " + std::to_string(foreignLength));
}

void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
    // Has to come before the lock below, because reset takes the same lock itself and would
    // otherwise deadlock.
    if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);

    std::unique_lock writing(lock);
    for (const Speaker& listed : speakers) {
        const std::string& id = listed.id();
        if (listed.currentEmbedding.size() != embeddingSize) {
            logger.warning("Skipping speaker " + id + " - invalid embedding size: " +
                           std::to_string(listed.currentEmbedding.size()));
            continue;
        }
        if (!canBeCompared(listed.currentEmbedding)) {
            logger.warning("Skipping speaker " + id + " - invalid embedding: failed quality checks");
            continue;
        }
        // The given list is const, so the clean-up and the move below work on a copy.
        Speaker given = listed;
        dropKeptEmbeddingsOfAnotherLength(given);
        // Counted now, because the raw list may be moved away before the log line below reads the
        // number.
        const std::size_t keptCount = given.rawEmbeddings.size();
        const auto stored = speakerDatabase.find(id);
        if (stored == speakerDatabase.end()) {
            insertOrReplace(std::move(given));
        } else {
            Speaker& existing = stored->second;
            // A permanent speaker is shielded only when the caller asks for it; without
            // preserveIfPermanent it can be merged into or overwritten like any other.
            const bool protectedSpeaker = existing.isPermanent && preserveIfPermanent;
            switch (mode) {
                case SpeakerInitializationMode::skip:
                    logger.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
                    // Inside the switch, continue goes on to the next listed speaker and so passes
                    // over the "Initialized" message, while break reaches it.
                    continue;
                case SpeakerInitializationMode::merge:
                    if (protectedSpeaker) {
                        logger.warning("Failed to merge Speaker " + id + " into Speaker " + existing.id() +
                                       " because the existing speaker is permanent. Skipping");
                        continue;
                    }
                    logger.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
                    // The given name replaces the stored one. The stored id, creation time and
                    // permanent flag remain, since mergeWith does not touch them.
                    existing.mergeWith(given, given.name);
                    break;
                case SpeakerInitializationMode::overwrite:
                // Even after a reset an id can already be stored, for instance that of a permanent
                // speaker the reset kept, or one that appears twice in the list. The later entry
                // then wins, unless the stored one is protected.
                case SpeakerInitializationMode::reset:
                    if (protectedSpeaker) {
                        logger.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
                        continue;
                    }
                    logger.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
                    insertOrReplace(std::move(given));
                    break;
            }
        }
        logger.info("Initialized known speaker: " + id + " with " + std::to_string(keptCount) +
                    " raw embeddings");
    }
    // Counting only the speakers this call applied would let the next new speaker take the
    // number of one it skipped or left alone: every numeric id stored counts.
    highestSpeakerId_ = largestStoredNumericId();
    // Worked out afresh from the map, so the counters can also go down. With "2", "7" and "guest"
    // stored, the highest is 7 and the next id 8.
    nextSpeakerId_ = plusOne(highestSpeakerId_);
    logger.info("Initialized with " + std::to_string(speakerDatabase.size()) +
                " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
    upsertSpeaker(SpeakerFields{speaker.id(), speaker.currentEmbedding, speaker.duration, speaker.rawEmbeddings,
                                speaker.updateCount, speaker.createdAt, speaker.updatedAt, speaker.isPermanent});
}

// Replaces the stored speaker's data when the id is known and inserts a new speaker otherwise. A
// refused embedding leaves the database and the counters as they were.
void SpeakerManager::upsertSpeaker(const SpeakerFields& fields) {
    // A replaced speaker keeps the embedding as given, an inserted one holds it normalised:
    // each is checked in the form it is stored in.
    const auto refused = [&] {
        logger.warning("Skipping speaker " + fields.id + " - invalid embedding: failed quality checks");
    };
    std::unique_lock writing(lock);
    const auto stored = speakerDatabase.find(fields.id);
    if (stored != speakerDatabase.end()) {
        if (!canBeCompared(fields.currentEmbedding)) return refused();
        Speaker& speaker = stored->second;
        // From here the stored record is changed field by field rather than replaced, so its name
        // and creation time survive.
        speaker.currentEmbedding = fields.currentEmbedding;
        speaker.duration = fields.duration;
        speaker.rawEmbeddings = fields.rawEmbeddings;
        // Has to follow both assignments above, as it compares the new raw list with the new main
        // embedding's length.
        dropKeptEmbeddingsOfAnotherLength(speaker);
        speaker.updateCount = fields.updateCount;
        speaker.updatedAt = fields.updatedAt.value_or(std::chrono::system_clock::now());
        // Permanence can be gained here but not lost: a false flag leaves a permanent speaker
        // permanent.
        speaker.isPermanent = speaker.isPermanent || fields.isPermanent;
        logger.info("Updated existing speaker: " + fields.id);
        return;
    }
    // Read once, so that a speaker given neither time starts with equal creation and update times.
    const auto now = std::chrono::system_clock::now();
    // With no name passed, the constructor uses the id as the name.
    Speaker speaker(fields.id, std::nullopt, fields.currentEmbedding, fields.duration, fields.createdAt.value_or(now),
                    fields.updatedAt.value_or(now), fields.isPermanent);
    if (!canBeCompared(speaker.currentEmbedding)) return refused();
    speaker.rawEmbeddings = fields.rawEmbeddings;
    dropKeptEmbeddingsOfAnotherLength(speaker);
    // Set afterwards, because the constructor starts the count at 1.
    speaker.updateCount = fields.updateCount;
    insertOrReplace(std::move(speaker));
    // Keeps new ids above a number chosen by the caller: inserting "9" while the next id is 4
    // makes it 10, and 4 to 8 are not handed out from then on. An id that is not a number leaves
    // the counters alone.
    if (const auto value = decimalKey(fields.id)) raiseCountersAbove(*value);
    logger.info("Inserted new speaker: " + fields.id);
}

void SpeakerManager::reset(bool keepIfPermanent) {
    std::unique_lock writing(lock);
    if (keepIfPermanent) {
        std::erase_if(speakerDatabase, [](const auto& entry) { return !entry.second.isPermanent; });
        // Recomputed from the speakers that are left, so a removed number can be given out again:
        // if "2" is permanent and "5" is not, the next id becomes 3.
        highestSpeakerId_ = largestStoredNumericId();
        nextSpeakerId_ = plusOne(highestSpeakerId_);
    } else {
        speakerDatabase.clear();
        nextSpeakerId_ = 1;
        highestSpeakerId_ = 0;
    }
    logger.info("Speaker database reset");
}

}  // namespace sonvale
