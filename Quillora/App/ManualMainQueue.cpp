/*
 * Holds posted blocks in a map sorted by due time, then by posting order, and runs them on the
 * thread that calls runPending(), advance() or runUntil(). Posting inserts under the mutex and
 * wakes a waiting runUntil(). The clock stands still except in advance(), which steps it from one
 * due block to the next.
 */
#include "Quillora/App/ManualMainQueue.hpp"

#include <algorithm>

namespace quillora {

namespace {

// A negative delay counts as zero, so neither a due time nor the clock is moved back by one.
std::chrono::system_clock::duration secondsToDuration(double seconds) {
    return std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(std::max(seconds, 0.0)));
}

}  // namespace

ManualMainQueue::ManualMainQueue(TimePoint start) : now_(start) {}

void ManualMainQueue::async(std::function<void()> block) {
    {
        std::lock_guard lock(mutex_);
        // The rising number keeps blocks with the same due time in posting order and their keys
        // distinct.
        pending_.emplace(std::make_pair(now_, nextOrder_++), std::move(block));
    }
    posted_.notify_all();
}

void ManualMainQueue::asyncAfter(double seconds, std::function<void()> block) {
    {
        std::lock_guard lock(mutex_);
        pending_.emplace(std::make_pair(now_ + secondsToDuration(seconds), nextOrder_++), std::move(block));
    }
    posted_.notify_all();
}

ManualMainQueue::TimePoint ManualMainQueue::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

int ManualMainQueue::runPending() {
    int ran = 0;
    for (;;) {
        std::function<void()> block;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty() || pending_.begin()->first.first > now_) return ran;
            block = std::move(pending_.begin()->second);
            pending_.erase(pending_.begin());
        }
        block();  // outside the lock: it may post
        ++ran;
    }
}

void ManualMainQueue::advance(double seconds) {
    TimePoint target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + secondsToDuration(seconds);
    }
    for (;;) {
        std::function<void()> block;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty() || pending_.begin()->first.first > target) {
                now_ = target;
                return;
            }
            // An overdue block must not turn the clock back. In advance(5), a block due at 2 that
            // posts another with a delay of 2 gets it run at 4, within the same call.
            now_ = std::max(now_, pending_.begin()->first.first);
            block = std::move(pending_.begin()->second);
            pending_.erase(pending_.begin());
        }
        block();
    }
}

bool ManualMainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        runPending();
        if (done()) return true;
        std::unique_lock lock(mutex_);
        // Only a block due at the present clock ends the wait; a delayed one stays pending, since
        // time does not pass here.
        const bool due = posted_.wait_until(lock, deadline, [this] {
            return !pending_.empty() && pending_.begin()->first.first <= now_;
        });
        if (!due) return false;
    }
}

std::size_t ManualMainQueue::pendingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

}  // namespace quillora
