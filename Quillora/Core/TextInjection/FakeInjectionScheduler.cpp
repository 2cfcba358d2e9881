/*
 * Simulates the main thread on the calling thread: delayed work is keyed by deadline, then by
 * order of scheduling, and advance() sets the clock to each deadline before running its work.
 */
#include "Quillora/Core/TextInjection/FakeInjectionScheduler.hpp"

namespace quillora {

void FakeInjectionScheduler::advance(double seconds) {
    const double target = now_ + seconds;
    while (!pending_.empty() && pending_.begin()->first.first <= target) {
        auto next = pending_.begin();
        now_ = next->first.first;
        auto work = std::move(next->second);
        // Erased before it runs, since work may schedule more: in advance(1.0) from 0, work due at
        // 0.25 that schedules 0.5 later sees it run at 0.75.
        pending_.erase(next);
        const bool wasMain = onMainThread;
        onMainThread = true;
        work();
        onMainThread = wasMain;
    }
    now_ = target;
}

void FakeInjectionScheduler::runOnMainThread(const std::function<void()>& work) {
    if (onMainThread) {
        work();
        return;
    }
    ++handOvers;
    onMainThread = true;
    work();
    onMainThread = false;
}

void FakeInjectionScheduler::runOnMainThreadAfter(double seconds, std::function<void()> work) {
    pending_.emplace(std::make_pair(now_ + seconds, nextOrder_++), std::move(work));
}

void FakeInjectionScheduler::pause(double seconds) {
    pauses.push_back(seconds);
    now_ += seconds;  // nothing else runs while the thread is blocked
}

}  // namespace quillora
