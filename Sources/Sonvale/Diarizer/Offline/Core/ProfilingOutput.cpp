/*
 * Builds the whole prefixed line in memory first, so standard error receives it in one call, and
 * treats a nonzero return as an errno-style code.
 */
#include "Sonvale/Diarizer/Offline/Core/ProfilingOutput.hpp"

#include <string>
#include <system_error>

#include "Platform/Log/OsLog.hpp"

namespace sonvale {

void writeProfilingLine(std::string_view message, const AppLogger& failureLogger) {
    std::string line = "[Profiling] ";
    line += message;
    line += '\n';
    if (int failure = oslog::writeStandardError(line); failure != 0) {
        failureLogger.warning("Failed to write profiling log: " + std::generic_category().message(failure));
    }
}

}  // namespace sonvale
