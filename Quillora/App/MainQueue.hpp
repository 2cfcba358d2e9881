#pragma once
// The main thread's queue as the dictation controller uses it: blocks that run after the
// current event has been handled, and blocks that run after a delay. The application uses
// Qt's event loop (QtMainQueue); tests use ManualMainQueue, whose clock moves only when told.

#include <functional>

namespace quillora {

class MainQueue {
public:
    virtual ~MainQueue() = default;

    /// Runs `block` on the main thread after the current event; callable from any thread.
    /// Blocks posted from one thread run in the order they were posted.
    virtual void async(std::function<void()> block) = 0;
    /// Runs `block` on the main thread `seconds` from now; called on the main thread.
    virtual void asyncAfter(double seconds, std::function<void()> block) = 0;
};

}  // namespace quillora
