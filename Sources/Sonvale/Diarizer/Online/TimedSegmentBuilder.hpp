#pragma once
// Turns one window's speaker tracks into timed speaker turns: runs of active frames of each
// identified local speaker, long enough to count, on the caller's time line.

#include <string>
#include <vector>

#include "Sonvale/Diarizer/Core/TimedSpeakerSegment.hpp"

namespace sonvale {

struct TimedSegmentBuilder {
    /// [frame][speaker] values of the segmentation.
    const std::vector<std::vector<float>>& frames;
    /// Seconds of the window's first frame on the caller's time line.
    double windowOffset;
    /// Per local speaker: its embedding as the model gave it, its database id ("" for none)
    /// and its number of active frames.
    const std::vector<std::vector<float>>& embeddings;
    const std::vector<std::string>& speakerIds;
    const std::vector<float>& activity;
    float minActiveFramesCount;
    float minSpeechDuration;

    /// The turns, sorted by start time (stable: speaker 0 before 1 before 2, earlier runs first).
    std::vector<TimedSpeakerSegment> build() const;
};

}  // namespace sonvale
