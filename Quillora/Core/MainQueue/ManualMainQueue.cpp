/*
 * Holds posted blocks in a map ordered by due uptime and then by order of posting, and runs them
 * only inside runPending(), advance() and runUntil(). These take one block at a time through
 * takeDue(), which locks, and hand it to run(), which does not, so a block may itself post, cancel
 * or pause. A post from another thread wakes a waiting runUntil().
 */
#include "Quillora/Core/MainQueue/ManualMainQueue.hpp"

#include <algorithm>

namespace quillora {

class ManualMainQueue::Timer : public OneShotTimer {
public:
    Timer(std::weak_ptr<ManualMainQueue*> owner, Key key) : owner_(std::move(owner)), key_(key) {}
    ~Timer() override { cancel(); }
    void cancel() override {
        if (auto owner = owner_.lock()) (*owner)->cancel(key_);
    }

private:
    std::weak_ptr<ManualMainQueue*> owner_;
    Key key_;
};

ManualMainQueue::ManualMainQueue(TimePoint start)
    : start_(start), self_(std::make_shared<ManualMainQueue*>(this)) {}

ManualMainQueue::~ManualMainQueue() = default;

double ManualMainQueue::uptime() const {
    std::lock_guard lock(mutex_);
    return uptime_;
}

void ManualMainQueue::post(double seconds, std::function<void()> block, Key* key) {
    {
        std::lock_guard lock(mutex_);
        const Key entry{uptime_ + std::max(seconds, 0.0), nextOrder_++};
        pending_.emplace(entry, std::move(block));
        if (key != nullptr) *key = entry;
    }
    posted_.notify_all();
}

void ManualMainQueue::async(std::function<void()> block) {
    post(0.0, std::move(block));
}

void ManualMainQueue::asyncAfter(double seconds, std::function<void()> block) {
    post(seconds, std::move(block));
}

std::unique_ptr<OneShotTimer> ManualMainQueue::scheduleOnce(double seconds, std::function<void()> block) {
    Key key{};
    post(seconds, std::move(block), &key);
    return std::make_unique<Timer>(self_, key);
}

void ManualMainQueue::cancel(const Key& key) {
    std::lock_guard lock(mutex_);
    pending_.erase(key);
}

void ManualMainQueue::sync(const std::function<void()>& work) {
    if (onMainThread) {
        work();
        return;
    }
    ++handOvers;
    // Set for the length of the work, so that a sync() inside it runs directly and is not counted
    // as another hand-over.
    onMainThread = true;
    work();
    onMainThread = false;
}

void ManualMainQueue::pause(double seconds) {
    pauses.push_back(seconds);
    std::lock_guard lock(mutex_);
    uptime_ += seconds;
}

ManualMainQueue::TimePoint ManualMainQueue::now() const {
    std::lock_guard lock(mutex_);
    return start_ + std::chrono::round<std::chrono::system_clock::duration>(
                        std::chrono::duration<double>(uptime_ - startUptime));
}

std::function<void()> ManualMainQueue::takeDue(double until) {
    std::lock_guard lock(mutex_);
    if (pending_.empty() || pending_.begin()->first.first > until) return {};
    // A block left overdue by pause() does not turn the clock back: due at 1000.2 with the clock
    // at 1001, it runs at 1001.
    uptime_ = std::max(uptime_, pending_.begin()->first.first);
    auto block = std::move(pending_.begin()->second);
    pending_.erase(pending_.begin());
    return block;
}

void ManualMainQueue::run(const std::function<void()>& block) {
    // Blocks run on the main thread, whatever the test made of the caller.
    if (onMainThread) {
        block();  // outside the lock: it may post
        return;
    }
    onMainThread = true;
    block();
    onMainThread = false;
}

int ManualMainQueue::runPending() {
    int ran = 0;
    while (auto block = takeDue(uptime())) {
        run(block);
        ++ran;
    }
    return ran;
}

void ManualMainQueue::advance(double seconds) {
    const double target = uptime() + seconds;
    while (auto block = takeDue(target)) run(block);
    std::lock_guard lock(mutex_);
    // A block may pause past the target: advance(1) from 1000 with a block at 1000.5 that pauses 3
    // s ends at 1003.5, not 1001.
    uptime_ = std::max(uptime_, target);
}

bool ManualMainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        runPending();
        // Asked without the lock, so it may use the queue, and only after a round of due blocks: a
        // change made by another thread is noticed once a block is posted too.
        if (done()) return true;
        std::unique_lock lock(mutex_);
        // The condition looks at the queue itself, so a post that came just before the wait is not
        // missed.
        const bool due = posted_.wait_until(lock, deadline, [this] {
            return !pending_.empty() && pending_.begin()->first.first <= uptime_;
        });
        if (!due) return false;
    }
}

std::size_t ManualMainQueue::pendingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

}  // namespace quillora
