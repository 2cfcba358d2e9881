#pragma once
// The main thread as text insertion needs it: running work there (at once, or after a
// delay) and pausing the calling thread. The application uses Qt's event loop
// (QtInjectionScheduler); tests use FakeInjectionScheduler, whose clock moves only when told.

#include <functional>

namespace quillora {

class InjectionScheduler {
public:
    virtual ~InjectionScheduler() = default;

    virtual bool isMainThread() const = 0;
    /// Runs `work` on the main thread and returns when it is done: directly when called there,
    /// otherwise by handing it over and waiting.
    virtual void runOnMainThread(const std::function<void()>& work) = 0;
    /// Runs `work` on the main thread `seconds` from now; works scheduled earlier for the
    /// same moment run first.
    virtual void runOnMainThreadAfter(double seconds, std::function<void()> work) = 0;
    /// Blocks the calling thread.
    virtual void pause(double seconds) = 0;
};

}  // namespace quillora
