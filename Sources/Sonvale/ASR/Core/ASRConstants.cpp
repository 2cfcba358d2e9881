#include "Sonvale/ASR/Core/ASRConstants.hpp"

namespace sonvale::ASRConstants {

int calculateEncoderFrames(std::int64_t samples) {
    if (samples <= 0) return 0;
    return static_cast<int>((samples + samplesPerEncoderFrame - 1) / samplesPerEncoderFrame);
}

std::int64_t audioLengthPaddedToWholeFrames(std::int64_t samples) {
    const std::int64_t roundedUp = std::int64_t{calculateEncoderFrames(samples)} * samplesPerEncoderFrame;
    return samples < roundedUp && roundedUp <= maxModelSamples ? roundedUp : samples;
}

}  // namespace sonvale::ASRConstants
