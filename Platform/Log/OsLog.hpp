#pragma once
// The system log: typed records filed under a subsystem and a category.
// Backed by syslog(3); tests install a capturing sink instead.

#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include <memory>
#include <mutex>

namespace oslog {

/// The record types of the system log, from least to most severe.
enum class LogType { debug, info, defaultType, error, fault };

struct Record {
    std::string subsystem;
    std::string category;
    LogType type;
    std::string message;
};

/// Where records go. The default sink writes info and worse to syslog(3);
/// debug records are disabled unless a sink enables them.
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool isEnabled(LogType type) const = 0;
    virtual void write(const Record& record) = 0;
};

/// A handle on the log for one subsystem and category. Cheap to copy.
class Logger {
public:
    Logger(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    bool isEnabled(LogType type) const;
    void log(LogType type, std::string_view message) const;

private:
    std::string subsystem_;
    std::string category_;
};

/// Replaces the process-wide sink (nullptr restores the syslog sink).
void setSink(std::shared_ptr<Sink> sink);

/// Collects records in memory, for tests.
class CapturingSink : public Sink {
public:
    bool isEnabled(LogType) const override { return true; }
    void write(const Record& record) override;
    std::vector<Record> records() const;
    void clear();

private:
    mutable std::mutex mutex_;  // guards records_: loggers write from any thread
    std::vector<Record> records_;
};

/// Writes bytes to standard error with a single write(2). Returns 0 on success or the
/// errno of the failure. Tests may replace the writer to see or fail console writes.
int writeStandardError(std::string_view bytes);
using ConsoleWriter = std::function<int(std::string_view)>;
void setStandardErrorWriter(ConsoleWriter writer);  // empty restores the real one

}  // namespace oslog
