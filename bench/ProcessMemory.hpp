#pragma once
// Memory figures of the benchmark process as the kernel accounts them, for cases that report
// what an operation needs at its peak:
//
//   processmemory::resetPeakResidentMemory();
//   const std::int64_t before = processmemory::residentBytes();
//   ... the operation ...
//   const std::int64_t growth = processmemory::peakResidentBytes() - before;

#include <malloc.h>

#include <cstdint>
#include <fstream>

#include "Sonvale/Shared/SystemInfo.hpp"

namespace processmemory {

/// Hands freed memory back to the system, so a run cannot hide its needs in pages an earlier
/// run left resident, then lets the kernel's peak resident set start again from the current
/// one (Linux 4.0 and later).
inline void resetPeakResidentMemory() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

/// The resident set now and its peak since the last reset, in bytes; -1 when the kernel does
/// not report it.
inline std::int64_t residentBytes() {
    const auto bytes = sonvale::SystemInfo::currentResidentMemoryBytes();
    return bytes ? static_cast<std::int64_t>(*bytes) : -1;
}
inline std::int64_t peakResidentBytes() {
    const auto bytes = sonvale::SystemInfo::peakResidentMemoryBytes();
    return bytes ? static_cast<std::int64_t>(*bytes) : -1;
}

}  // namespace processmemory
