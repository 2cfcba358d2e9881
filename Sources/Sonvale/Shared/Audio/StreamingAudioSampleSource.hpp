#pragma once
// Random access to the samples of long audio: how many there are, and a copy of any stretch
// into a caller's buffer. Sources are immutable, so several threads may read one at once.

#include <cstdint>

namespace sonvale {

class StreamingAudioSampleSource {
public:
    virtual ~StreamingAudioSampleSource() = default;

    virtual int64_t sampleCount() const = 0;

    /// Copies samples [offset, offset + count) to destination[0 ..< count], as far as the
    /// source holds them; slots for positions the source does not hold are left untouched
    /// (before sample 0 when offset is negative, past the end otherwise), so every copied
    /// sample lands at its own position and callers pre-fill what they want there.
    virtual void copySamples(float* destination, int64_t offset, int64_t count) const = 0;
};

namespace detail {

/// The part of a copy request that a source of `sampleCount` samples can serve: `skip`
/// destination slots stay untouched, then `length` samples from `first` are copied.
struct SampleCopyRange {
    int64_t skip = 0;
    int64_t first = 0;
    int64_t length = 0;
};

inline SampleCopyRange sampleCopyRange(int64_t sampleCount, int64_t offset, int64_t count) {
    if (count <= 0 || sampleCount <= 0) return {};
    int64_t skip = 0;
    if (offset < 0) {
        // Positions before the start keep their slots, so the rest of the copy stays aligned.
        // Compared this way round: the lowest offset has no negation in 64 bits.
        if (offset <= -count) return {};
        skip = -offset;
        count -= skip;
        offset = 0;
    }
    if (offset >= sampleCount) return {};
    const int64_t length = count < sampleCount - offset ? count : sampleCount - offset;
    return {skip, offset, length};
}

}  // namespace detail

}  // namespace sonvale
