#pragma once
// Memory figures of the benchmark process as the kernel accounts them, for cases that report
// what an operation needs at its peak.
//
//   const std::int64_t before = processmemory::statusValue("VmRSS:");
//   processmemory::resetPeakMemory();
//   ... the operation ...
//   const std::int64_t growth = processmemory::statusValue("VmHWM:") - before;

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace processmemory {

/// A memory figure of this process from /proc (VmRSS: resident now, VmHWM: peak since the
/// last reset), in bytes; -1 when the kernel does not report it.
inline std::int64_t statusValue(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key)) * 1024;
    return -1;
}

/// Starts a new peak (VmHWM) from the current resident size.
inline void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace processmemory
