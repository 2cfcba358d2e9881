/*
 * Scores a whole result from its text and token confidences, with fixed values where no mean can
 * be trusted.
 */
#include "Sonvale/ASR/ResultConfidence.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "Platform/Text/CharacterSet.hpp"

namespace sonvale {

float resultConfidence(std::string_view text, std::span<const float> tokenConfidences, std::size_t tokenCount,
                       const AppLogger& logger) {
    if (text::trimming(text, text::CharacterSet::whitespacesAndNewlines()).empty()) return 0.1f;
    // Also taken when the counts differ; past here the divisor is at least 1.
    if (tokenConfidences.empty() || tokenConfidences.size() != tokenCount) {
        logger.warning("Expected token confidences but got none - this should not happen");
        return 0.5f;
    }
    float sum = 0;
    for (float confidence : tokenConfidences) sum += confidence;
    const float mean = sum / static_cast<float>(tokenConfidences.size());
    // NaN is tested first because it would pass through both min and max unchanged.
    return std::isnan(mean) ? 0.1f : std::max(std::min(mean, 1.0f), 0.1f);
}

}  // namespace sonvale
