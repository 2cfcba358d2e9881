#pragma once
// Writes the host summary once: the first component to load models logs it, under its
// own logger category; every later request is a no-op.

#include <functional>
#include <mutex>
#include <string>

namespace sonvale {

class AppLogger;

class SystemInfoReporter {
public:
    using SummaryProvider = std::function<std::string()>;

    /// An empty provider describes the running host (SystemInfo::summary()).
    explicit SystemInfoReporter(SummaryProvider summary = {});

    /// The one reporter of the process, created on first use.
    static SystemInfoReporter& shared();

    /// Logs "Host environment: " + the summary at info level the first time; later calls
    /// (from any thread) do nothing.
    void logOnce(const AppLogger& logger);
    bool didLog() const;

private:
    mutable std::mutex mutex_;  // guards didLog_
    bool didLog_ = false;
    SummaryProvider summary_;
};

}  // namespace sonvale
