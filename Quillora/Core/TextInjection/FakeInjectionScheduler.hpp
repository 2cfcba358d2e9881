#pragma once
// A main thread for tests: a clock that moves only through pause() and advance(), delayed
// work that runs during advance() in deadline order, and a switch that says whether the
// caller is on the main thread.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "Quillora/Core/TextInjection/InjectionScheduler.hpp"

namespace quillora {

class FakeInjectionScheduler : public InjectionScheduler {
public:
    bool onMainThread = true;
    int handOvers = 0;               // runOnMainThread calls made off the main thread
    std::vector<double> pauses;      // every pause, in seconds, in order

    double now() const { return now_; }
    std::size_t pendingCount() const { return pending_.size(); }
    /// Moves the clock, running every delayed work that falls due on the way.
    void advance(double seconds);

    bool isMainThread() const override { return onMainThread; }
    void runOnMainThread(const std::function<void()>& work) override;
    void runOnMainThreadAfter(double seconds, std::function<void()> work) override;
    void pause(double seconds) override;

private:
    double now_ = 0.0;
    uint64_t nextOrder_ = 0;
    std::map<std::pair<double, uint64_t>, std::function<void()>> pending_;  // (deadline, order)
};

}  // namespace quillora
