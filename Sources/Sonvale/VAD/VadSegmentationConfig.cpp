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

// Comparisons with NaN are false, so every check is written as "inside the range".
std::optional<std::string> atLeastZero(const char* field, double value) {
    if (value >= 0) return std::nullopt;
    return std::string(field) + " must be at least 0 (got " + shortestString(value) + ")";
}

std::optional<std::string> probability(const char* field, float value) {
    if (value >= 0.0f && value <= 1.0f) return std::nullopt;
    return std::string(field) + " must lie between 0 and 1 (got " + shortestString(value) + ")";
}

}  // namespace

std::optional<std::string> VadSegmentationConfig::validate() const {
    if (auto e = atLeastZero("minSpeechDuration", minSpeechDuration)) return e;
    if (auto e = atLeastZero("minSilenceDuration", minSilenceDuration)) return e;
    if (!(maxSpeechDuration > 0)) {
        return "maxSpeechDuration must be greater than 0 (got " + shortestString(maxSpeechDuration) + ")";
    }
    if (auto e = atLeastZero("speechPadding", speechPadding)) return e;
    if (auto e = probability("silenceThresholdForSplit", silenceThresholdForSplit)) return e;
    if (negativeThreshold) {
        if (auto e = probability("negativeThreshold", *negativeThreshold)) return e;
    }
    if (auto e = atLeastZero("negativeThresholdOffset", negativeThresholdOffset)) return e;
    if (auto e = atLeastZero("minSilenceAtMaxSpeech", minSilenceAtMaxSpeech)) return e;
    return std::nullopt;
}

void VadSegmentationConfig::requireValid() const {
    if (auto message = validate()) throw std::invalid_argument("Invalid VAD segmentation configuration: " + *message);
}

}  // namespace sonvale
