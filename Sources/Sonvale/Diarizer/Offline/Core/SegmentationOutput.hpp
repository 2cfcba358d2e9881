#pragma once
// The segmentation of a whole recording: every analysis window's per-frame class
// log-probabilities and local-speaker activities, with the windows' start times.

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace sonvale {

struct SegmentationOutput {
    /// Per window, per frame, the log-probabilities of the powerset classes.
    std::vector<std::vector<std::vector<float>>> logProbs;
    /// Per window, per frame, the activity in [0, 1] of each local speaker.
    std::vector<std::vector<std::vector<float>>> speakerWeights;
    /// Windows analysed (the length of logProbs).
    std::int64_t numChunks = 0;
    /// Frames per window.
    std::int64_t numFrames = 0;
    /// Local speakers per window.
    std::int64_t numSpeakers = 0;
    /// Start of each window, seconds from the start of the audio.
    std::vector<double> chunkOffsets;
    /// Seconds per frame: the window duration over the frames per window.
    double frameDuration = 0;

    friend bool operator==(const SegmentationOutput&, const SegmentationOutput&) = default;
};

/// Where window `index` starts, in seconds: its recorded offset, or index × window duration
/// when none was recorded or the recorded one is not a finite number. Every stage that
/// places windows on the time line places them this way, so that a window's embeddings and
/// its speech land at the same time.
inline double placedWindowOffset(std::optional<double> recorded, std::int64_t index, double windowDurationSeconds) {
    if (recorded && std::isfinite(*recorded)) return *recorded;
    return static_cast<double>(index) * windowDurationSeconds;
}

}  // namespace sonvale
