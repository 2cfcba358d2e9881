/*
 * Sends each record to the system log under a type derived from its level, and echoes warnings and
 * worse to standard error on the calling thread. The public level methods all funnel into log(),
 * which makes both decisions. If standard error can't be written, the failure is reported on
 * standard output.
 */
#include "Sonvale/Shared/AppLogger.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace sonvale {

std::string AppLogger::defaultSubsystem = "com.veyrant";

// The cast is valid because the levels run from 0 to 5 without gaps; 3 gives warning, 6 gives
// nullopt. A new level must widen this range.
std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int rawValue) {
    if (rawValue < 0 || rawValue > 5) return std::nullopt;
    return static_cast<Level>(rawValue);
}

const char* AppLogger::consoleName(Level level) {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::notice: return "NOTICE";
        case Level::warning: return "WARN";
        case Level::error: return "ERROR";
        case Level::fault: return "FAULT";
    }
    return "";
}

AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystem, std::move(category)) {}

// Members are initialised in declaration order, so osLogger_ reads both strings before they are
// moved from. Declaring it after them would hand it moved-from strings.
AppLogger::AppLogger(std::string subsystem, std::string category)
    : osLogger_(subsystem, category), subsystem_(std::move(subsystem)), category_(std::move(category)) {}

// Six levels share five system types: warning is recorded as error, and notice as the default
// type.
void AppLogger::log(Level level, std::string_view message) const {
    oslog::LogType type = oslog::LogType::info;
    switch (level) {
        case Level::debug: type = oslog::LogType::debug; break;
        case Level::info: type = oslog::LogType::info; break;
        case Level::notice: type = oslog::LogType::defaultType; break;
        case Level::warning:
        case Level::error: type = oslog::LogType::error; break;
        case Level::fault: type = oslog::LogType::fault; break;
    }
    if (osLogger_.isEnabled(type)) osLogger_.log(type, message);
    // Not tied to isEnabled: a warning is echoed even when the system log drops it.
    if (level >= Level::warning) logToConsoleSynchronously(level, category_, message);
}

void AppLogger::logToConsoleSynchronously(Level level, std::string_view category, std::string_view message) {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder keeps the part within the second: 1234567 ms gives 567.
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    // "HH:mm:ss.SSS" takes 12 characters plus the terminator, so 16 is enough.
    char time[16];
    std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));

    std::string line;
    line.reserve(40 + category.size() + message.size());
    line += "[";
    line += time;
    line += "] [";
    line += consoleName(level);
    line += "] [Sonvale.";
    line += category;
    line += "] ";
    line += message;
    line += "\n";
    if (int error = oslog::writeStandardError(line); error != 0) {
        std::printf("Failed to write to stderr: %s\n", std::strerror(error));
        // Standard output may be buffered; flushing gets the report out at once.
        std::fflush(stdout);
    }
}

}  // namespace sonvale
