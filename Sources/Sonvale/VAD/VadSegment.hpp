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
    /// that need exact positions keep them as integers. A product beyond the 64-bit range
    /// gives the range's nearest end, and a time that is not a number gives 0.
    std::int64_t startSample(int sampleRate) const;
    std::int64_t endSample(int sampleRate) const;
    /// endSample − startSample, each side converted first; clamped to the 64-bit range.
    std::int64_t sampleCount(int sampleRate) const;

    friend bool operator==(const VadSegment&, const VadSegment&) = default;
};

}  // namespace sonvale
