#pragma once
// The elapsed time the engine's log lines and timings report, in seconds.

#include <chrono>

namespace sonvale {

/// Seconds from `start` to now on the steady clock.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace sonvale
