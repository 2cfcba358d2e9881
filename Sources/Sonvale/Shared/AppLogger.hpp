#pragma once
// The engine's logger: a subsystem, a category and six levels. Every record goes to the
// system log; warnings and worse are also echoed to standard error as one line each:
// "[HH:mm:ss.SSS] [WARN] [Sonvale.<category>] <message>".

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Log/OsLog.hpp"

namespace sonvale {

class AppLogger {
public:
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

    /// The level with this raw value, or nullopt outside 0...5.
    static std::optional<Level> levelFromRawValue(int rawValue);
    /// "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT".
    static const char* consoleName(Level level);

    /// Subsystem used by loggers made with a category alone; read when such a logger is made.
    static std::string defaultSubsystem;

    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void notice(std::string_view message) const { log(Level::notice, message); }
    void warning(std::string_view message) const { log(Level::warning, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void fault(std::string_view message) const { log(Level::fault, message); }

private:
    void log(Level level, std::string_view message) const;
    static void logToConsoleSynchronously(Level level, std::string_view category, std::string_view message);

    oslog::Logger osLogger_;
    std::string subsystem_;
    std::string category_;
};

}  // namespace sonvale
