#pragma once
// One stretch of one speaker's activity on the timeline, in diarization frames. endFrame is
// the frame at which the speaker turned off, plus the offset pad.

#include <cstdint>
#include <string>

#include "Sonvale/Shared/UUID.hpp"

namespace sonvale {

struct SortformerSegment {
    UUID id;                     // a new random identifier per created segment
    std::int64_t speakerIndex = 0;
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;
    bool isFinalized = false;    // produced as confirmed
    float frameDurationSeconds = 0.08f;

    SortformerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame, bool finalized,
                      float frameDurationSeconds = 0.08f);
    /// Bounds from seconds, rounded to the nearest frame (halves away from zero). Throws
    /// SortformerError.configurationError for a time that is not a number or out of range.
    static SortformerSegment fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                       float frameDurationSeconds = 0.08f);

    std::int64_t length() const { return endFrame - startFrame; }
    float startTime() const { return frameDurationSeconds * static_cast<float>(startFrame); }
    float endTime() const { return frameDurationSeconds * static_cast<float>(endFrame); }
    float duration() const { return frameDurationSeconds * static_cast<float>(endFrame - startFrame); }
    /// "Speaker 3".
    std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

    /// Segments that only touch overlap.
    bool overlaps(const SortformerSegment& other) const {
        return other.endFrame >= startFrame && endFrame >= other.startFrame;
    }
    /// Widens this segment to cover the other.
    void absorb(const SortformerSegment& other);
    void extendEnd(std::int64_t toFrame);
    void extendStart(std::int64_t toFrame);
};

}  // namespace sonvale
