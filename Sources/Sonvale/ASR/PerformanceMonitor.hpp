#pragma once
// Times whole operations and single steps for hosts of the engine, and aggregates the
// recorded operations. Calls may come from any thread; the monitor's lock is never held
// while a caller's block runs, so other calls proceed meanwhile.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Sonvale/ASR/ASRPerformanceMetrics.hpp"
#include "Sonvale/ASR/AggregatedMetrics.hpp"
#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale {

class PerformanceMonitor {
public:
    /// Monotonic seconds.
    using Clock = std::function<double()>;
    /// The process's resident memory in bytes, or nullopt when it cannot be read.
    using MemoryReader = std::function<std::optional<std::uint64_t>()>;

    /// A steady clock and the resident memory of this process.
    PerformanceMonitor();
    PerformanceMonitor(Clock clock, MemoryReader residentMemory);

    /// Runs the block and records its metrics (total time, RTFx over the given audio
    /// length, peak of the resident memory before and after). Returns the pair (block's
    /// result, metrics), or the metrics alone for a block without result. A throwing
    /// block records and logs nothing; its error passes through.
    template <typename Block>
    auto trackSession(std::string_view operation, float audioLengthSeconds, Block&& block) {
        using Result = std::invoke_result_t<Block&>;
        const SessionStart start = beginSession();
        if constexpr (std::is_void_v<Result>) {
            block();
            return endSession(operation, audioLengthSeconds, start);
        } else {
            Result result = block();
            ASRPerformanceMetrics metrics = endSession(operation, audioLengthSeconds, start);
            return std::pair<Result, ASRPerformanceMetrics>(std::move(result), std::move(metrics));
        }
    }

    /// Runs one step and returns the pair (block's result, elapsed seconds), or the
    /// seconds alone for a block without result. Nothing is recorded.
    template <typename Block>
    auto trackComponent(std::string_view /*name*/, Block&& block) {
        using Result = std::invoke_result_t<Block&>;
        const double start = clock_();
        if constexpr (std::is_void_v<Result>) {
            block();
            return clock_() - start;
        } else {
            Result result = block();
            const double elapsed = clock_() - start;
            return std::pair<Result, double>(std::move(result), elapsed);
        }
    }

    /// nullopt when no operation has been recorded since creation or reset().
    std::optional<AggregatedMetrics> getAggregatedMetrics() const;
    void reset();
    /// The recorded operations, in completion order.
    std::vector<ASRPerformanceMetrics> metrics() const;

private:
    struct SessionStart {
        double time;
        std::optional<std::uint64_t> residentBytes;
    };
    SessionStart beginSession() const;
    ASRPerformanceMetrics endSession(std::string_view operation, float audioLengthSeconds, const SessionStart& start);

    AppLogger logger_{"Performance"};
    Clock clock_;
    MemoryReader residentMemory_;
    mutable std::mutex mutex_;  // guards metrics_
    std::vector<ASRPerformanceMetrics> metrics_;
};

}  // namespace sonvale
