/*
 * Copies the part of a requested range that sampleCopyRange yields, writing it `skip` floats into
 * the destination.
 */
#include "Sonvale/Shared/Audio/ArrayAudioSampleSource.hpp"

#include <cstring>

namespace sonvale {

void ArrayAudioSampleSource::copySamples(float* destination, int64_t offset, int64_t count) const {
    const auto range = detail::sampleCopyRange(sampleCount(), offset, count);
    // Also keeps memcpy from receiving an empty vector's possibly null data().
    if (range.length == 0) return;
    std::memcpy(destination + range.skip, samples.data() + range.first, size_t(range.length) * sizeof(float));
}

}  // namespace sonvale
