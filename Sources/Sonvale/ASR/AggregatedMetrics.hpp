#pragma once
// Averages and maximum over the operations a PerformanceMonitor has recorded.

#include <string>

namespace sonvale {

struct AggregatedMetrics {
    float averageRTFx = 0;             // mean real-time factor
    double averageProcessingTime = 0;  // mean wall-clock seconds
    float maxMemoryMB = 0;             // largest peak, MiB
    int sampleCount = 0;               // recorded operations

    /// "Aggregated Metrics (<n> samples):" then RTFx, time and memory lines.
    std::string summary() const;

    friend bool operator==(const AggregatedMetrics&, const AggregatedMetrics&) = default;
};

}  // namespace sonvale
