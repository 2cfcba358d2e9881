#include "Sonvale/Shared/SystemInfoReporter.hpp"

#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/SystemInfo.hpp"

namespace sonvale {

SystemInfoReporter::SystemInfoReporter(SummaryProvider summary) : summary_(std::move(summary)) {}

SystemInfoReporter& SystemInfoReporter::shared() {
    static SystemInfoReporter reporter;
    return reporter;
}

void SystemInfoReporter::logOnce(const AppLogger& logger) {
    {
        std::lock_guard lock(mutex_);
        if (didLog_) return;
        didLog_ = true;
    }
    // Claimed under the lock, written outside it: the summary reads files and the logger
    // writes to the system log.
    logger.info("Host environment: " + (summary_ ? summary_() : SystemInfo::summary()));
}

bool SystemInfoReporter::didLog() const {
    std::lock_guard lock(mutex_);
    return didLog_;
}

}  // namespace sonvale
