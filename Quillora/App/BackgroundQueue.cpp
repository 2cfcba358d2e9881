/*
 * Callers append work under the mutex and wake the worker, which takes one item at a time and runs
 * it with the mutex released, so an item may itself queue more.
 */
#include "Quillora/App/BackgroundQueue.hpp"

#include <exception>

namespace quillora {

BackgroundQueue::BackgroundQueue() : worker_([this](std::stop_token stop) { run(stop); }) {}

BackgroundQueue::~BackgroundQueue() {
    {
        std::lock_guard lock(mutex_);
        // Must precede the stop request: the wait in run() still returns true for a non-empty
        // queue after a stop, so leftover items would run.
        queue_.clear();
    }
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
}

void BackgroundQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
}

bool BackgroundQueue::isBusy() const {
    std::lock_guard lock(mutex_);
    return running_ || !queue_.empty();
}

void BackgroundQueue::run(std::stop_token stop) {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            if (!wake_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
            work = std::move(queue_.front());
            queue_.pop_front();
            // Set under the lock that pops, so isBusy() sees no gap between queued and running.
            running_ = true;
        }
        try {
            work();
        } catch (...) {
            // Work items report their own failures; nothing may end the worker.
        }
        std::lock_guard lock(mutex_);
        running_ = false;
    }
}

}  // namespace quillora
