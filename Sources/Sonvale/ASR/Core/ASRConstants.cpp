#include "Sonvale/ASR/Core/ASRConstants.hpp"

#include <algorithm>
#include <limits>

namespace sonvale::ASRConstants {

int calculateEncoderFrames(std::int64_t samples) {
    if (samples <= 0) return 0;
    // Rounded up without adding to the count first, which would overflow near the int64
    // limit; a count of frames past the int range is reported as the largest int.
    const std::int64_t frames = samples / samplesPerEncoderFrame + (samples % samplesPerEncoderFrame != 0 ? 1 : 0);
    return static_cast<int>(std::min<std::int64_t>(frames, std::numeric_limits<int>::max()));
}

std::int64_t audioLengthPaddedToWholeFrames(std::int64_t samples) {
    const std::int64_t roundedUp = std::int64_t{calculateEncoderFrames(samples)} * samplesPerEncoderFrame;
    return samples < roundedUp && roundedUp <= maxModelSamples ? roundedUp : samples;
}

}  // namespace sonvale::ASRConstants
