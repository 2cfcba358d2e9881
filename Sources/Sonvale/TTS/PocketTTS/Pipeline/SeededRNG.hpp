#pragma once
// The seeded generator of PocketTTS synthesis: xoshiro256** seeded through SplitMix64, with
// the single-precision uniform draws and the Gaussian noise of the flow decoder. A given seed
// yields the same noise on every machine, so a synthesis can be repeated exactly.

#include <array>
#include <cstdint>
#include <vector>

namespace sonvale {

class SeededRNG {
public:
    explicit SeededRNG(std::uint64_t seed);

    /// 64 random bits; advances the state.
    std::uint64_t next();

    // A uniform random bit generator of the standard library as well.
    using result_type = std::uint64_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return ~result_type{0}; }
    result_type operator()() { return next(); }

    /// A float on the closed interval [lowerBound, 1]: an integer r in 0...2^24 drawn without
    /// bias by multiply-shift on the low 32 bits of next(), then r * 2^-24 + lowerBound.
    float uniform(float lowerBound);

    /// `count` values of Gaussian noise scaled by sqrt(temperature) (Box-Muller, cosine branch),
    /// two uniform draws per value.
    std::vector<float> gaussianNoise(int count, float temperature);

    /// The four state words s0...s3.
    const std::array<std::uint64_t, 4>& state() const { return state_; }

private:
    static std::uint64_t rotl(std::uint64_t value, int count) { return (value << count) | (value >> (64 - count)); }
    std::array<std::uint64_t, 4> state_{};
};

}  // namespace sonvale
