#include "Sonvale/VAD/VadSegmentationConfig.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Sonvale/Shared/NumberFormat.hpp"

namespace sonvale {

float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
    if (negativeThreshold) return *negativeThreshold;
    return std::max(baseThreshold - negativeThresholdOffset, 0.01f);
}

float VadSegmentationConfig::effectiveSpeechThreshold(float baseThreshold) const {
    if (!negativeThreshold) return baseThreshold;
    return std::min(*negativeThreshold + negativeThresholdOffset, 1.0f);
}

namespace {

// Durations become 64-bit sample counts, and padding is added twice to positions and
// subtracted from the longest segment: below 2^62 samples (about 9 million years at 16 kHz)
// none of that arithmetic can overflow.
constexpr double longestCountableSeconds = 4611686018427387904.0 / 16000.0;

std::string tooLong(const char* field, double value) {
    return std::string(field) + " is too long to count in samples (got " + shortestString(value) + ")";
}

// Comparisons with NaN are false, so every check is written as "inside the range".
std::optional<std::string> atLeastZero(const char* field, double value) {
    if (value >= 0) return std::nullopt;
    return std::string(field) + " must be at least 0 (got " + shortestString(value) + ")";
}

std::optional<std::string> countableDuration(const char* field, double value) {
    if (auto e = atLeastZero(field, value)) return e;
    if (value < longestCountableSeconds) return std::nullopt;
    return tooLong(field, value);
}

std::optional<std::string> probability(const char* field, float value) {
    if (value >= 0.0f && value <= 1.0f) return std::nullopt;
    return std::string(field) + " must lie between 0 and 1 (got " + shortestString(value) + ")";
}

}  // namespace

std::optional<std::string> VadSegmentationConfig::validate() const {
    if (auto e = countableDuration("minSpeechDuration", minSpeechDuration)) return e;
    if (auto e = countableDuration("minSilenceDuration", minSilenceDuration)) return e;
    if (!(maxSpeechDuration > 0)) {
        return "maxSpeechDuration must be greater than 0 (got " + shortestString(maxSpeechDuration) + ")";
    }
    // Positive infinity never splits; a finite value is counted in samples like the others.
    if (!std::isinf(maxSpeechDuration) && !(maxSpeechDuration < longestCountableSeconds)) {
        return tooLong("maxSpeechDuration", maxSpeechDuration);
    }
    if (auto e = countableDuration("speechPadding", speechPadding)) return e;
    if (auto e = probability("silenceThresholdForSplit", silenceThresholdForSplit)) return e;
    if (negativeThreshold) {
        if (auto e = probability("negativeThreshold", *negativeThreshold)) return e;
    }
    if (auto e = atLeastZero("negativeThresholdOffset", negativeThresholdOffset)) return e;
    if (auto e = countableDuration("minSilenceAtMaxSpeech", minSilenceAtMaxSpeech)) return e;
    return std::nullopt;
}

void VadSegmentationConfig::requireValid() const {
    if (auto message = validate()) throw std::invalid_argument("Invalid VAD segmentation configuration: " + *message);
}

}  // namespace sonvale
