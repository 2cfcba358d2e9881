#pragma once
// The timing lines the segmentation and the embedding extraction leave on standard error.

#include <string_view>

#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale {

/// Writes "[Profiling] " + message + line feed to standard error in one write; a failed
/// write is logged on `failureLogger` as a warning "Failed to write profiling log: <reason>".
void writeProfilingLine(std::string_view message, const AppLogger& failureLogger);

}  // namespace sonvale
