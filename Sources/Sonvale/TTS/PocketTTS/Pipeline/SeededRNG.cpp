/*
 * Produces repeatable random numbers in three layers: the constructor expands one seed into four
 * state words, next() steps them, and uniform() and gaussianNoise() build floats on top. They all
 * advance the same state, so the order and number of earlier draws decide every later value.
 */
#include "Sonvale/TTS/PocketTTS/Pipeline/SeededRNG.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonvale {

SeededRNG::SeededRNG(std::uint64_t seed) {
    std::uint64_t x = seed;
    for (auto& word : state_) {
        x += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        word = z ^ (z >> 31);
    }
}

std::uint64_t SeededRNG::next() {
    auto& [s0, s1, s2, s3] = state_;
    const std::uint64_t result = rotl(s1 * 5, 7) * 9;
    const std::uint64_t t = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    s3 = rotl(s3, 45);
    return result;
}

float SeededRNG::uniform(float lowerBound) {
    // 2^24 + 1 outcomes: every float step of [0, 1] at 24-bit resolution, 1 included.
    constexpr std::uint64_t range = (1ull << 24) + 1;
    std::uint64_t m = (next() & 0xFFFFFFFFull) * range;
    if ((m & 0xFFFFFFFFull) < range) {
        // This equals 2^32 mod range, 16776961. Low halves below it are redrawn so that each r has
        // equally many accepted inputs; the outer test avoids the division for most draws.
        const std::uint64_t threshold = ((1ull << 32) - range) % range;
        while ((m & 0xFFFFFFFFull) < threshold) m = (next() & 0xFFFFFFFFull) * range;
    }
    const auto r = static_cast<std::uint32_t>(m >> 32);
    return static_cast<float>(r) * 0x1p-24f + lowerBound;
}

std::vector<float> SeededRNG::gaussianNoise(int count, float temperature) {
    // One unit in the last place below 2 pi in single precision (bit pattern 0x40C90FDA).
    constexpr float twoPi = 6.283185f;
    const float scale = std::sqrt(temperature);
    std::vector<float> noise(static_cast<std::size_t>(std::max(count, 0)));
    for (float& value : noise) {
        // The tiny lower bound matters when r is 0: log(0) would be infinite, while log(2^-149) is
        // about -103.3. Drawing u1 before u2 is part of the repeatable sequence.
        const float u1 = uniform(std::numeric_limits<float>::denorm_min());
        const float u2 = uniform(0.0f);
        value = scale * (std::sqrt(-2.0f * std::log(u1)) * std::cos(twoPi * u2));
    }
    return noise;
}

}  // namespace sonvale
