#pragma once
// A main queue whose clock moves only when told to: timers fire during advance(), in
// deadline order, each at its own time. For tests of anything that waits on the main queue.

#include <cstdint>
#include <map>
#include <memory>

#include "Quillora/Core/Hotkey/MainQueueScheduler.hpp"

namespace quillora {

class ManualScheduler : public MainQueueScheduler {
public:
    /// The clock starts at `start` seconds (well above 0, like a machine's uptime).
    explicit ManualScheduler(double start = 1000.0);
    ~ManualScheduler() override;

    double uptime() const override { return now_; }
    std::unique_ptr<OneShotTimer> scheduleOnce(double seconds, std::function<void()> action) override;

    /// Moves the clock forward, running every timer that falls due on the way.
    void advance(double seconds);
    /// Timers waiting to fire.
    size_t pendingTimers() const { return pending_.size(); }

private:
    class Timer;
    struct Entry {
        std::function<void()> action;
    };
    void cancel(uint64_t id);

    double now_;
    uint64_t nextId_ = 1;
    // (deadline, id) -> action; the id keeps timers of one deadline in scheduling order.
    std::map<std::pair<double, uint64_t>, Entry> pending_;
    std::shared_ptr<ManualScheduler*> self_;  // lets handles outlive the scheduler safely
};

}  // namespace quillora
