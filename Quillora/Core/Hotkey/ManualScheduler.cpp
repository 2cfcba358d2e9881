/*
 * Keeps waiting actions in a map sorted by deadline, then id, and lets advance() take them from
 * the front while it moves the clock. Each handle holds its action's id and a weak pointer that
 * expires with the scheduler, so a late cancel does nothing.
 */
#include "Quillora/Core/Hotkey/ManualScheduler.hpp"

#include <algorithm>

namespace quillora {

class ManualScheduler::Timer : public OneShotTimer {
public:
    Timer(std::weak_ptr<ManualScheduler*> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
    ~Timer() override { cancel(); }
    void cancel() override {
        if (auto owner = owner_.lock()) (*owner)->cancel(id_);
    }

private:
    std::weak_ptr<ManualScheduler*> owner_;
    uint64_t id_;
};

ManualScheduler::ManualScheduler(double start)
    : now_(start), self_(std::make_shared<ManualScheduler*>(this)) {}

ManualScheduler::~ManualScheduler() = default;

std::unique_ptr<OneShotTimer> ManualScheduler::scheduleOnce(double seconds, std::function<void()> action) {
    uint64_t id = nextId_++;
    pending_.emplace(std::make_pair(now_ + std::max(seconds, 0.0), id), Entry{std::move(action)});
    return std::make_unique<Timer>(self_, id);
}

void ManualScheduler::advance(double seconds) {
    double target = now_ + seconds;
    // The front is looked up afresh each round: advance(1) from 1000 runs an action due at 1000.5,
    // then one it set for 0.25 later at 1000.75.
    while (!pending_.empty() && pending_.begin()->first.first <= target) {
        auto first = pending_.begin();
        now_ = std::max(now_, first->first.first);
        auto action = std::move(first->second.action);
        // Off the map before it runs, as the action may drop its own handle.
        pending_.erase(first);
        action();  // may schedule or cancel other timers
    }
    now_ = target;
}

void ManualScheduler::cancel(uint64_t id) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->first.second == id) {
            pending_.erase(it);
            return;
        }
    }
}

}  // namespace quillora
