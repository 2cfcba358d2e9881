/*
 * Converts a sample count to encoder frames, rounding up so a partial frame counts whole.
 */
#include "Sonvale/ASR/ASRConstants.hpp"

#include <cmath>

namespace sonvale::ASRConstants {

int calculateEncoderFrames(std::int64_t samples) {
    return static_cast<int>(std::ceil(static_cast<double>(samples) / static_cast<double>(samplesPerEncoderFrame)));
}

}  // namespace sonvale::ASRConstants
