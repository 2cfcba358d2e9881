// The speaker database's maintenance: permanence, merges, removal, moving one segment
// between speakers, and summary statistics.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>

#include "Sonvale/Diarizer/Clustering/SpeakerManager.hpp"
#include "Sonvale/Diarizer/Clustering/SpeakerUtilities.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"

namespace sonvale {
namespace {

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Whether a stored speaker is still the one a predicate judged: every change the database
// makes to a speaker touches at least one of these.
bool unchangedSince(const Speaker& stored, const Speaker& judged) {
    return stored.updatedAt == judged.updatedAt && stored.createdAt == judged.createdAt &&
           stored.updateCount == judged.updateCount && stored.isPermanent == judged.isPermanent &&
           stored.name == judged.name &&
           std::bit_cast<std::uint32_t>(stored.duration) == std::bit_cast<std::uint32_t>(judged.duration) &&
           sameBits(stored.currentEmbedding, judged.currentEmbedding) &&
           stored.rawEmbeddings.size() == judged.rawEmbeddings.size();
}

}  // namespace

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
    std::unique_lock writing(lock);
    const auto found = speakerDatabase.find(id);
    if (found == speakerDatabase.end()) {
        logger.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
        return;
    }
    logger.info("Marking speaker " + id + " as permanent.");
    found->second.isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& id) {
    std::unique_lock writing(lock);
    const auto found = speakerDatabase.find(id);
    if (found == speakerDatabase.end()) {
        logger.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
        return;
    }
    logger.info("Revoking permanence from speaker " + id + ".");
    found->second.isPermanent = false;
}

void SpeakerManager::resetPermanentFlags() {
    std::unique_lock writing(lock);
    for (auto& entry : speakerDatabase) entry.second.isPermanent = false;
}

void SpeakerManager::mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
    if (sourceId == destinationId) return;
    std::unique_lock writing(lock);
    const auto source = speakerDatabase.find(sourceId);
    const auto destination = speakerDatabase.find(destinationId);
    if (source == speakerDatabase.end() || destination == speakerDatabase.end()) return;
    if (stopIfPermanent && source->second.isPermanent) return;
    destination->second.mergeWith(source->second, mergedName);
    speakerDatabase.erase(source);
}

std::vector<SpeakerManager::MergeablePair> SpeakerManager::findMergeablePairs(std::optional<float> speakerThreshold,
                                                                              bool excludeIfBothPermanent) const {
    std::vector<MergeablePair> pairs;
    std::shared_lock reading(lock);
    const float threshold = speakerThreshold.value_or(this->speakerThreshold());
    for (auto first = speakerDatabase.begin(); first != speakerDatabase.end(); ++first) {
        for (auto second = std::next(first); second != speakerDatabase.end(); ++second) {
            const Speaker& s1 = first->second;
            const Speaker& s2 = second->second;
            if (excludeIfBothPermanent && s1.isPermanent && s2.isPermanent) {
                logger.info("findMergeablePairs: Skipping " + s1.id() + " and " + s2.id() + " as both are permanent");
                continue;
            }
            if (SpeakerUtilities::cosineDistance(s1.currentEmbedding, s2.currentEmbedding) < threshold) {
                if (s2.isPermanent) {
                    pairs.push_back({s1.id(), s2.id()});
                } else {
                    pairs.push_back({s2.id(), s1.id()});
                }
            }
        }
    }
    return pairs;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
    std::unique_lock writing(lock);
    const auto found = speakerDatabase.find(id);
    if (found == speakerDatabase.end()) {
        logger.warning("Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    if (keepIfPermanent && found->second.isPermanent) {
        logger.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    speakerDatabase.erase(found);
    logger.info("Removing speaker: " + id);
}

std::vector<std::string> SpeakerManager::removeChosen(const std::vector<Speaker>& judged, bool keepIfPermanent,
                                                      const char* reason) {
    std::vector<std::string> removed;
    std::unique_lock writing(lock);
    for (const Speaker& seen : judged) {
        const std::string& id = seen.id();
        const auto found = speakerDatabase.find(id);
        if (found == speakerDatabase.end()) continue;  // gone meanwhile
        // Changed since it was judged (a segment landed on it, it was replaced or absorbed
        // another speaker): the choice was made about a speaker that no longer exists.
        if (!unchangedSince(found->second, seen)) continue;
        if (keepIfPermanent && found->second.isPermanent) continue;
        speakerDatabase.erase(found);
        logger.info("Removing speaker " + id + reason);
        removed.push_back(id);
    }
    return removed;
}

void SpeakerManager::removeSpeakersInactive(TimePoint since, bool keepIfPermanent) {
    std::unique_lock writing(lock);
    std::erase_if(speakerDatabase, [&](const auto& entry) {
        const Speaker& speaker = entry.second;
        if (!(speaker.updatedAt < since) || (keepIfPermanent && speaker.isPermanent)) return false;
        logger.info("Removing speaker " + entry.first + " due to inactivity");
        return true;
    });
}

void SpeakerManager::removeSpeakersInactive(double seconds, bool keepIfPermanent) {
    // The cut-off is worked out wider than the clock's ticks and then held within their
    // range: an interval too long for the ticks (or one whose cut-off lies before the
    // clock's earliest time) means "before any time the clock holds" and removes no one by
    // age, instead of wrapping round to an arbitrary time. A NaN interval removes no one.
    using Ticks = TimePoint::duration;
    const TimePoint now = std::chrono::system_clock::now();
    const double intervalTicks =
        std::chrono::duration<double, Ticks::period>(std::chrono::duration<double>(seconds)).count();
    constexpr double wide = 1e36;  // far past 64-bit ticks, well inside 128-bit ones
    TimePoint cutoff = TimePoint::min();
    if (intervalTicks <= -wide) {
        cutoff = TimePoint::max();
    } else if (intervalTicks < wide) {
        const __int128 exact =
            static_cast<__int128>(now.time_since_epoch().count()) - static_cast<__int128>(intervalTicks);
        const auto least = static_cast<__int128>(std::numeric_limits<Ticks::rep>::min());
        const auto most = static_cast<__int128>(std::numeric_limits<Ticks::rep>::max());
        cutoff = TimePoint(Ticks(static_cast<Ticks::rep>(std::clamp(exact, least, most))));
    }
    removeSpeakersInactive(cutoff, keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const Predicate& predicate, bool keepIfPermanent) {
    // The caller's predicate runs on copies with no lock held, so it may use the database.
    std::vector<Speaker> chosen;
    for (Speaker& speaker : getSpeakerList()) {
        if (predicate(speaker)) chosen.push_back(std::move(speaker));
    }
    removeChosen(chosen, keepIfPermanent, " based on predicate");
}

void SpeakerManager::removeSpeakers(const Predicate& predicate) { removeSpeakers(predicate, true); }

bool SpeakerManager::reassignSegment(const UUID& segmentId, const std::string& fromId, const std::string& toId) {
    std::unique_lock writing(lock);
    const auto source = speakerDatabase.find(fromId);
    const auto destination = speakerDatabase.find(toId);
    if (source == speakerDatabase.end() || destination == speakerDatabase.end()) {
        logger.warning("One or both speakers not found: from=" + fromId + ", to=" + toId);
        return false;
    }
    // Rebuilding the source from what it keeps and capping the destination like every
    // other addition keeps both main embeddings true to their segments.
    std::optional<RawEmbedding> entry = source->second.removeRawEmbedding(segmentId);
    if (!entry) {
        logger.warning("Segment " + segmentId.uuidString() + " not found in speaker " + fromId);
        return false;
    }
    Speaker& target = destination->second;
    target.rawEmbeddings.push_back(std::move(*entry));
    if (target.rawEmbeddings.size() > Speaker::maxRawEmbeddings) {
        target.rawEmbeddings.erase(target.rawEmbeddings.begin(),
                                   target.rawEmbeddings.end() - static_cast<std::ptrdiff_t>(Speaker::maxRawEmbeddings));
    }
    target.recalculateMainEmbedding();
    logger.info("\u2705 Reassigned segment " + segmentId.uuidString() + " from " + fromId + " to " + toId);
    return true;
}

SpeakerManager::GlobalSpeakerStats SpeakerManager::getGlobalSpeakerStats() const {
    std::shared_lock reading(lock);
    if (speakerDatabase.empty()) return {0, 0, 0, 0};
    float totalDuration = 0;
    // Stored update counts may lie anywhere in the 64-bit range; their sum cannot overflow here.
    __int128 updates = 0;
    std::int64_t withHistory = 0;
    for (const auto& entry : speakerDatabase) {
        totalDuration += entry.second.duration;
        updates += entry.second.updateCount;
        if (!entry.second.rawEmbeddings.empty()) ++withHistory;
    }
    const auto count = static_cast<std::int64_t>(speakerDatabase.size());
    const float rawAverage = static_cast<float>(updates) / static_cast<float>(count) / 10;
    logger.info("Global stats - Speakers: " + std::to_string(count) +
                ", Duration: " + formatString("%.1f", static_cast<double>(totalDuration)) +
                "s, Avg confidence: " + formatString("%.2f", static_cast<double>(rawAverage)) +
                ", With history: " + std::to_string(withHistory));
    return {count, totalDuration, std::min(rawAverage, 1.0f), withHistory};
}

}  // namespace sonvale
