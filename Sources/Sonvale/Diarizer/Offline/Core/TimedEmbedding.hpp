#pragma once
// One local speaker's embedding in one analysis window, with the frames and seconds it
// covers and its PLDA projection.

#include <cstdint>
#include <vector>

namespace sonvale {

struct TimedEmbedding {
    /// Index of the window.
    std::int64_t chunkIndex = 0;
    /// Index of the local speaker within the window.
    std::int64_t speakerIndex = 0;
    /// First active frame of the speaker in the window.
    std::int64_t startFrame = 0;
    /// Last active frame, inclusive.
    std::int64_t endFrame = 0;
    /// Per frame of the window, the mask weight the embedding was computed from.
    std::vector<float> frameWeights;
    /// Seconds from the start of the audio where startFrame begins.
    double startTime = 0;
    /// Seconds where endFrame ends.
    double endTime = 0;
    /// The speaker embedding (256 values).
    std::vector<float> embedding256;
    /// Its PLDA projection (128 values).
    std::vector<double> rho128;

    friend bool operator==(const TimedEmbedding&, const TimedEmbedding&) = default;
};

}  // namespace sonvale
