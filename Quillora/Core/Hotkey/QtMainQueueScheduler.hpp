#pragma once
// Main-queue timers on Qt's event loop of the calling thread (the main thread in the
// application), with millisecond precision, and the monotonic clock as uptime.

#include "Quillora/Core/Hotkey/MainQueueScheduler.hpp"

namespace quillora {

class QtMainQueueScheduler : public MainQueueScheduler {
public:
    double uptime() const override;
    std::unique_ptr<OneShotTimer> scheduleOnce(double seconds, std::function<void()> action) override;
};

}  // namespace quillora
