/*
 * Creates speaker segments from frames or seconds and widens them afterwards. Widening moves a
 * bound outwards or leaves it alone, so no call here can shorten a segment.
 */
#include "Sonvale/Diarizer/Sortformer/SortformerSegment.hpp"

#include <algorithm>

#include "Sonvale/Diarizer/Sortformer/SortformerPostProcessingConfig.hpp"

namespace sonvale {

SortformerSegment::SortformerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame,
                                     bool finalized, float frameDurationSeconds)
    : id(UUID::random()),
      speakerIndex(speakerIndex),
      startFrame(startFrame),
      endFrame(endFrame),
      isFinalized(finalized),
      frameDurationSeconds(frameDurationSeconds) {}

// Each bound is rounded on its own, so the length may differ from the rounded duration: 0.1 s to
// 0.3 s becomes frames 1 to 4.
SortformerSegment SortformerSegment::fromTimes(std::int64_t speakerIndex, float startTime, float endTime,
                                               bool finalized, float frameDurationSeconds) {
    return SortformerSegment(speakerIndex, sortformerSecondsToFrames(startTime, frameDurationSeconds, "startTime"),
                             sortformerSecondsToFrames(endTime, frameDurationSeconds, "endTime"), finalized,
                             frameDurationSeconds);
}

// Frames 10 to 20 absorbing 25 to 30 give 10 to 30, gap included. The id, speaker and finalized
// flag stay those of this segment, and the speakers are not compared.
void SortformerSegment::absorb(const SortformerSegment& other) {
    startFrame = std::min(startFrame, other.startFrame);
    endFrame = std::max(endFrame, other.endFrame);
}

void SortformerSegment::extendEnd(std::int64_t toFrame) { endFrame = std::max(endFrame, toFrame); }

void SortformerSegment::extendStart(std::int64_t toFrame) { startFrame = std::min(startFrame, toFrame); }

}  // namespace sonvale
