#pragma once
// The clock and the one-shot timers of the main thread, as the hotkey (and anything else
// that waits on the main queue) sees them. The application uses Qt's event loop
// (QtMainQueueScheduler); tests use a clock they advance by hand (ManualScheduler).

#include <functional>
#include <memory>

namespace quillora {

/// A pending one-shot action. Destroying the handle cancels the action as well.
class OneShotTimer {
public:
    virtual ~OneShotTimer() = default;
    /// The action will not run (a no-op when it has run already).
    virtual void cancel() = 0;
};

class MainQueueScheduler {
public:
    virtual ~MainQueueScheduler() = default;

    /// Seconds on a monotonic clock (the system's uptime in the application).
    virtual double uptime() const = 0;

    /// Runs `action` once on the main thread, `seconds` from now (at once when not positive).
    virtual std::unique_ptr<OneShotTimer> scheduleOnce(double seconds, std::function<void()> action) = 0;
};

}  // namespace quillora
