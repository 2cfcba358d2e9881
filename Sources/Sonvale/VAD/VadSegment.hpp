#pragma once
// A detected speech segment in seconds from the start of the audio.

#include <cstdint>

namespace sonvale {

struct VadSegment {
    double startTime = 0;
    double endTime = 0;

    double duration() const { return endTime - startTime; }
    /// sampleRate × startTime in double precision, converted toward zero. A time made by
    /// dividing a sample position by the rate can convert back one sample lower: callers
    /// that need exact positions keep them as integers.
    std::int64_t startSample(int sampleRate) const { return static_cast<std::int64_t>(sampleRate * startTime); }
    std::int64_t endSample(int sampleRate) const { return static_cast<std::int64_t>(sampleRate * endTime); }
    std::int64_t sampleCount(int sampleRate) const { return endSample(sampleRate) - startSample(sampleRate); }

    friend bool operator==(const VadSegment&, const VadSegment&) = default;
};

}  // namespace sonvale
