#include "Sonvale/Shared/Signal/AudioValidation.hpp"

#include "Platform/DSP/Vector.hpp"

namespace sonvale {

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) const {
    return validateAudio<std::span<const float>>(samples);
}

bool AudioValidation::validateEmbedding(std::span<const float> embedding) const {
    if (embedding.empty() || !dsp::allFinite(embedding)) return false;
    float sumOfSquares = 0;
    for (float value : embedding) sumOfSquares += value * value;
    return std::sqrt(sumOfSquares) > 0.1f;
}

AudioValidationResult AudioValidation::verdict(std::size_t count, float sumOfSquares, bool allFinite) {
    const float duration = static_cast<float>(count) / 16000.0f;
    std::vector<std::string> issues;
    if (duration < 1.0f) issues.emplace_back("Audio too short (minimum 1 second)");
    if (count == 0) issues.emplace_back("No audio data");
    if (calculateRMSEnergy(count, sumOfSquares) < 0.01f) issues.emplace_back("Audio too quiet or silent");
    // A NaN or infinite sample makes the energy NaN or infinite, which no floor catches:
    // such audio would pass as loud enough, while the recognisers refuse it as invalid.
    if (!allFinite) issues.emplace_back("Audio contains non-finite samples (NaN or infinity)");
    const bool valid = issues.empty();
    return AudioValidationResult(valid, duration, std::move(issues));
}

float AudioValidation::calculateRMSEnergy(std::size_t count, float sumOfSquares) {
    if (count == 0) return 0;
    return std::sqrt(sumOfSquares / static_cast<float>(count));
}

}  // namespace sonvale
