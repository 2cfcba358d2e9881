/*
 * Measures one operation as a pair of readings and keeps the results for averaging. A start
 * snapshot holds the clock and resident memory; at the end a second reading turns it into a
 * metrics record, which is appended to the shared list, logged and returned. The lock guards that
 * list alone, so clock, memory reader and logger all run outside it.
 */
#include "Sonvale/ASR/PerformanceMonitor.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "Sonvale/Shared/SystemInfo.hpp"

namespace sonvale {

namespace {

// The steady clock's zero point is arbitrary, so only the difference of two readings means
// anything.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// An unreadable value becomes 0, so the maximum taken in endSession falls back on the other
// reading; 157286400 bytes give 150.
float mebibytes(const std::optional<std::uint64_t>& bytes) {
    return bytes ? static_cast<float>(*bytes) / 1024 / 1024 : 0.0f;
}

}  // namespace

PerformanceMonitor::PerformanceMonitor()
    : PerformanceMonitor(steadySeconds, [] { return SystemInfo::currentResidentMemoryBytes(); }) {}

PerformanceMonitor::PerformanceMonitor(Clock clock, MemoryReader residentMemory)
    : clock_(std::move(clock)), residentMemory_(std::move(residentMemory)) {}

PerformanceMonitor::SessionStart PerformanceMonitor::beginSession() const {
    SessionStart start;
    start.time = clock_();
    start.residentBytes = residentMemory_();
    return start;
}

ASRPerformanceMetrics PerformanceMonitor::endSession(std::string_view operation, float audioLengthSeconds,
                                                     const SessionStart& start) {
    // Taken before the memory reading and the logging, so neither counts as processing time.
    const double elapsed = clock_() - start.time;
    const std::optional<std::uint64_t> endBytes = residentMemory_();

    ASRPerformanceMetrics metrics;
    metrics.totalProcessingTime = elapsed;
    // Single precision, as the field is; no processing time gives infinity.
    metrics.rtfx = audioLengthSeconds / static_cast<float>(elapsed);
    metrics.peakMemoryMB = std::max(mebibytes(start.residentBytes), mebibytes(endBytes));
    {
        std::lock_guard lock(mutex_);
        metrics_.push_back(metrics);
    }
    logger_.info(std::string(operation) + " completed: " + metrics.summary());
    return metrics;
}

std::optional<AggregatedMetrics> PerformanceMonitor::getAggregatedMetrics() const {
    std::lock_guard lock(mutex_);
    // Past this point the list has a front element and n is at least 1, so no division by zero
    // follows.
    if (metrics_.empty()) return std::nullopt;
    float rtfxSum = 0;
    double timeSum = 0;
    float maxMemory = metrics_.front().peakMemoryMB;
    for (const auto& m : metrics_) {
        rtfxSum += m.rtfx;
        timeSum += m.totalProcessingTime;
        maxMemory = std::max(maxMemory, m.peakMemoryMB);
    }
    const auto n = metrics_.size();
    AggregatedMetrics aggregated;
    // A mean of the sessions' ratios, not total audio over total time: 10 s handled in 1 s and 10
    // s in 4 s give (10 + 2.5) / 2 = 6.25, not 4.
    aggregated.averageRTFx = rtfxSum / static_cast<float>(n);
    aggregated.averageProcessingTime = timeSum / static_cast<double>(n);
    aggregated.maxMemoryMB = maxMemory;
    aggregated.sampleCount = static_cast<int>(n);
    return aggregated;
}

void PerformanceMonitor::reset() {
    std::lock_guard lock(mutex_);
    metrics_.clear();
}

std::vector<ASRPerformanceMetrics> PerformanceMonitor::metrics() const {
    std::lock_guard lock(mutex_);
    return metrics_;
}

}  // namespace sonvale
