/*
 * Formats the aggregated values as a heading and three lines, with no newline after the last, so a
 * caller printing more text must add its own.
 */
#include "Sonvale/ASR/AggregatedMetrics.hpp"

#include "Sonvale/Shared/NumberFormat.hpp"

namespace sonvale {

std::string AggregatedMetrics::summary() const {
    std::string text = formatString("Aggregated Metrics (%d samples):\n", sampleCount);
    text += formatString("- Average RTFx: %.1fx real-time\n", static_cast<double>(averageRTFx));
    text += formatString("- Average Processing Time: %.3fs\n", averageProcessingTime);
    text += formatString("- Max Memory Usage: %.1f MB", static_cast<double>(maxMemoryMB));
    return text;
}

}  // namespace sonvale
