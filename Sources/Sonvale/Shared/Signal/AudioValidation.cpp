#include "Sonvale/Shared/Signal/AudioValidation.hpp"

namespace sonvale {

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) const {
    float sumOfSquares = 0;
    for (float sample : samples) sumOfSquares += sample * sample;
    return verdict(samples.size(), sumOfSquares);
}

bool AudioValidation::validateEmbedding(std::span<const float> embedding) const {
    if (embedding.empty()) return false;
    float sumOfSquares = 0;
    for (float value : embedding) {
        if (!std::isfinite(value)) return false;
        sumOfSquares += value * value;
    }
    return std::sqrt(sumOfSquares) > 0.1f;
}

AudioValidationResult AudioValidation::verdict(std::size_t count, float sumOfSquares) {
    const float duration = static_cast<float>(count) / 16000.0f;
    std::vector<std::string> issues;
    if (duration < 1.0f) issues.emplace_back("Audio too short (minimum 1 second)");
    if (count == 0) issues.emplace_back("No audio data");
    if (calculateRMSEnergy(count, sumOfSquares) < 0.01f) issues.emplace_back("Audio too quiet or silent");
    const bool valid = issues.empty();
    return AudioValidationResult(valid, duration, std::move(issues));
}

float AudioValidation::calculateRMSEnergy(std::size_t count, float sumOfSquares) {
    if (count == 0) return 0;
    return std::sqrt(sumOfSquares / static_cast<float>(count));
}

}  // namespace sonvale
