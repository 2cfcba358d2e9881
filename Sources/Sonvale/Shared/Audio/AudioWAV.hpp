#pragma once
// Encodes float samples as the bytes of a mono 16-bit PCM WAV file (44-byte header), peak
// normalised so the loudest sample becomes full scale.

#include <cstdint>
#include <vector>

namespace sonvale {

struct AudioWAV {
    AudioWAV() = delete;

    /// The complete file. Throws sonvale::Error when the rate is below 1 Hz, at or above 2^31 Hz
    /// or not a number, or when the samples would not fit in a WAV file's 32-bit sizes.
    static std::vector<uint8_t> data(const std::vector<float>& samples, double sampleRate);
};

}  // namespace sonvale
