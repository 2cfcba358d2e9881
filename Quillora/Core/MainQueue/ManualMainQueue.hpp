#pragma once
// A main queue for tests. Blocks run only when the test says so (runPending, advance, or
// runUntil), on the test's thread; the clock moves only through advance() and pause().
// Other threads may post at any time: the test can wait for their posts (a condition, never
// a sleep). Which thread counts as the main one is the test's choice (`onMainThread`): sync()
// from "another thread" runs the work at once and counts the hand-over.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Quillora/Core/MainQueue/MainQueue.hpp"

namespace quillora {

class ManualMainQueue : public MainQueue {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    /// What uptime() answers before the clock moves (well above 0, like a machine's uptime).
    static constexpr double startUptime = 1000.0;

    /// The wall clock starts at `start`.
    explicit ManualMainQueue(TimePoint start = TimePoint(std::chrono::hours(24 * 365 * 50)));
    ~ManualMainQueue() override;

    double uptime() const override;
    bool isMainThread() const override { return onMainThread; }
    void async(std::function<void()> block) override;
    void asyncAfter(double seconds, std::function<void()> block) override;
    std::unique_ptr<OneShotTimer> scheduleOnce(double seconds, std::function<void()> block) override;
    void sync(const std::function<void()>& work) override;
    /// Moves the clock without running anything: nothing else runs while the thread is blocked.
    void pause(double seconds) override;

    // Set and read on the test's thread only.
    bool onMainThread = true;     // whether the caller counts as the main thread
    int handOvers = 0;            // sync() calls made off the main thread
    std::vector<double> pauses;   // every pause, in seconds, in order

    /// The queue's wall clock: `start` plus the time the clock has moved.
    TimePoint now() const;
    /// Runs every block that is due, in order, including blocks they post; returns how many ran.
    int runPending();
    /// Moves the clock forward, running every block that falls due on the way at its time.
    void advance(double seconds);
    /// Runs due blocks and waits for posts from other threads until `done` holds; false when
    /// `timeout` passes first (a generous bound against a hang, not a timing assumption).
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));
    /// Blocks waiting, due or not (cancelled ones are gone).
    std::size_t pendingCount() const;

private:
    class Timer;
    using Key = std::pair<double, std::uint64_t>;  // (due uptime, order of posting)

    void post(double seconds, std::function<void()> block, Key* key = nullptr);
    void cancel(const Key& key);
    // Takes the first block due by `until` off the queue (moving the clock to its time);
    // empty when none is.
    std::function<void()> takeDue(double until);
    void run(const std::function<void()>& block);

    mutable std::mutex mutex_;  // guards the fields below: other threads post
    std::condition_variable posted_;
    const TimePoint start_;
    double uptime_ = startUptime;
    std::uint64_t nextOrder_ = 0;
    std::map<Key, std::function<void()>> pending_;
    std::shared_ptr<ManualMainQueue*> self_;  // lets timer handles outlive the queue safely
};

}  // namespace quillora
