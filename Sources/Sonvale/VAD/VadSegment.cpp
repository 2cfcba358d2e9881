#include "Sonvale/VAD/VadSegment.hpp"

#include <limits>

#include "Platform/ML/MultiArray.hpp"

namespace sonvale {

// A segment is a plain value a caller may fill with any time; converting a double beyond the
// integer's range (or not a number) directly is undefined.

std::int64_t VadSegment::startSample(int sampleRate) const {
    return ml::saturatingCast<std::int64_t>(sampleRate * startTime);
}

std::int64_t VadSegment::endSample(int sampleRate) const {
    return ml::saturatingCast<std::int64_t>(sampleRate * endTime);
}

std::int64_t VadSegment::sampleCount(int sampleRate) const {
    const std::int64_t end = endSample(sampleRate), start = startSample(sampleRate);
    std::int64_t count = 0;
    if (__builtin_sub_overflow(end, start, &count)) {
        return end > start ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return count;
}

}  // namespace sonvale
