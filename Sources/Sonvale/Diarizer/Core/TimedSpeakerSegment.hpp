#pragma once
// One speaker turn on the caller's time line, identified by a fresh random id.

#include <string>
#include <vector>

#include "Sonvale/Shared/UUID.hpp"

namespace sonvale {

struct TimedSpeakerSegment {
    /// Made fresh for every segment; two segments built alike still differ here.
    UUID id = UUID::random();
    /// The speaker database's id ("1", "2", ...) online; the offline diarizer's own labels.
    std::string speakerId;
    /// The speaker's embedding in the chunk that produced the segment.
    std::vector<float> embedding;
    float startTimeSeconds = 0;
    float endTimeSeconds = 0;
    /// A confidence figure of the producer; not bounded to 1.
    float qualityScore = 0;

    TimedSpeakerSegment() = default;
    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                        float endTimeSeconds, float qualityScore)
        : speakerId(std::move(speakerId)),
          embedding(std::move(embedding)),
          startTimeSeconds(startTimeSeconds),
          endTimeSeconds(endTimeSeconds),
          qualityScore(qualityScore) {}

    float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }
};

}  // namespace sonvale
