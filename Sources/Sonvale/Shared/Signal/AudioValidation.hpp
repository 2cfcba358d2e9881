#pragma once
// Checks of audio and speaker embeddings before diarization. Audio is taken to be 16 kHz.

#include <cmath>
#include <cstddef>
#include <ranges>
#include <span>
#include <vector>

#include "Sonvale/Shared/Signal/AudioValidationResult.hpp"

namespace sonvale {

struct AudioValidation {
    /// Issues, in this order: shorter than 1 s, empty, RMS below 0.01, a NaN or infinite
    /// sample (as a 32-bit float).
    template <std::ranges::input_range Samples>
    AudioValidationResult validateAudio(const Samples& samples) const {
        std::size_t count = 0;
        float sumOfSquares = 0;
        bool allFinite = true;
        for (const auto& sample : samples) {
            const auto value = static_cast<float>(sample);
            allFinite = allFinite && std::isfinite(value);
            sumOfSquares += value * value;
            ++count;
        }
        return verdict(count, sumOfSquares, allFinite);
    }
    AudioValidationResult validateAudio(std::span<const float> samples) const;

    /// False when empty or holding an infinity or NaN; otherwise whether the L2 norm
    /// exceeds 0.1.
    bool validateEmbedding(std::span<const float> embedding) const;

private:
    static AudioValidationResult verdict(std::size_t count, float sumOfSquares, bool allFinite);
    /// sqrt(sum of squares / count), 0 for no samples.
    static float calculateRMSEnergy(std::size_t count, float sumOfSquares);
};

}  // namespace sonvale
