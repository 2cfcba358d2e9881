#pragma once
// The main thread as the application's parts use it: its clock, blocks posted to it (at
// once, after a delay, or cancellable), work handed over and waited for, and pauses. The
// application uses Qt's event loop (QtMainQueue); tests use ManualMainQueue, whose clock
// moves only when told.

#include <functional>
#include <memory>

namespace quillora {

/// A pending one-shot block. Destroying the handle cancels the block as well.
class OneShotTimer {
public:
    virtual ~OneShotTimer() = default;
    /// The block will not run (a no-op when it has run already).
    virtual void cancel() = 0;
};

class MainQueue {
public:
    virtual ~MainQueue() = default;

    /// Seconds on a monotonic clock (the system's uptime in the application).
    virtual double uptime() const = 0;
    /// True on the main thread.
    virtual bool isMainThread() const = 0;

    /// Runs `block` on the main thread after the current event; callable from any thread.
    /// Blocks posted from one thread run in the order they were posted.
    virtual void async(std::function<void()> block) = 0;
    /// Runs `block` on the main thread `seconds` from now (at once when not positive);
    /// callable from any thread. Blocks posted earlier for the same moment run first.
    virtual void asyncAfter(double seconds, std::function<void()> block) = 0;
    /// Like asyncAfter, with a handle that can take the block back; called on the main thread.
    virtual std::unique_ptr<OneShotTimer> scheduleOnce(double seconds, std::function<void()> block) = 0;
    /// Runs `work` on the main thread and returns when it is done: directly when called
    /// there, otherwise by handing it over and waiting.
    virtual void sync(const std::function<void()>& work) = 0;
    /// Blocks the calling thread.
    virtual void pause(double seconds) = 0;
};

}  // namespace quillora
