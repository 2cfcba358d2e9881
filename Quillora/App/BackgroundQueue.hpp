#pragma once
// One worker thread that runs work items one after the other, in the order they were
// queued. The dictation controller runs every engine call (loading, transcriptions) here,
// off the main thread and never two at once.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quillora {

class BackgroundQueue {
public:
    BackgroundQueue();
    /// Drops the work not yet started and waits for the running item to return.
    ~BackgroundQueue();
    BackgroundQueue(const BackgroundQueue&) = delete;
    BackgroundQueue& operator=(const BackgroundQueue&) = delete;

    /// Queues `work`; callable from any thread. An exception leaving `work` is dropped.
    void async(std::function<void()> work);
    /// Work is queued or running.
    bool isBusy() const;

private:
    void run(std::stop_token stop);

    mutable std::mutex mutex_;  // guards queue_ and running_
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> queue_;
    bool running_ = false;
    std::jthread worker_;  // last: started once the fields above exist, joined first
};

}  // namespace quillora
