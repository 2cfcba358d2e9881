#include "Sonvale/Shared/Audio/AudioWAV.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "Sonvale/Shared/Error.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"

namespace sonvale {
namespace {

constexpr size_t headerSize = 44;

void put32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(value >> (8 * i));
}

void put16(uint8_t* at, uint16_t value) {
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
}

}  // namespace

std::vector<uint8_t> AudioWAV::data(const std::vector<float>& samples, double sampleRate) {
    // The byte rate is twice the rate in 32 bits; the RIFF size is 36 + data size in 32 bits.
    if (!(sampleRate >= 1 && sampleRate < 2147483648.0))
        throw Error("Invalid WAV sample rate: " + shortestString(sampleRate));
    if (samples.size() > (uint64_t(std::numeric_limits<uint32_t>::max()) - 36) / 2)
        throw Error("Too many samples for a WAV file: " + std::to_string(samples.size()));

    // NaN compares false and never becomes the peak.
    float peak = 0;
    for (float x : samples) {
        const float magnitude = std::fabs(x);
        if (magnitude > peak) peak = magnitude;
    }

    const uint32_t dataSize = uint32_t(samples.size() * 2);
    std::vector<uint8_t> bytes(headerSize + dataSize);
    uint8_t* h = bytes.data();
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, 36 + dataSize);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, 1);
    put32(h + 24, uint32_t(sampleRate));
    put32(h + 28, uint32_t(2 * sampleRate));
    put16(h + 32, 2);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, dataSize);

    uint8_t* pcm = h + headerSize;
    for (size_t i = 0; i < samples.size(); ++i) {
        const float x = peak > 0 ? samples[i] / peak : samples[i];
        // Anything not below 1 (1 itself, +infinity's quotient, NaN) is full scale; the rest is
        // within [-32767, 32767), so the truncation towards zero is always defined.
        const float scaled = x < 1 ? std::fmax(x, -1.0f) * 32767.0f : 32767.0f;
        const int16_t value = int16_t(scaled);
        put16(pcm + 2 * i, uint16_t(value));
    }
    return bytes;
}

}  // namespace sonvale
