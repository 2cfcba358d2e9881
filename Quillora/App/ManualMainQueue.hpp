#pragma once
// A main queue for tests. Blocks run only when the test says so (runPending, advance, or
// runUntil), on the test's thread; the clock moves only through advance(). Other threads
// may post at any time: the test can wait for their posts (a condition, never a sleep).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "Quillora/App/MainQueue.hpp"

namespace quillora {

class ManualMainQueue : public MainQueue {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    /// The clock starts at `start`.
    explicit ManualMainQueue(TimePoint start = TimePoint(std::chrono::hours(24 * 365 * 50)));

    void async(std::function<void()> block) override;
    void asyncAfter(double seconds, std::function<void()> block) override;

    /// The queue's clock.
    TimePoint now() const;
    /// Runs every block that is due, in order, including blocks they post; returns how many ran.
    int runPending();
    /// Moves the clock forward, running every block that falls due on the way at its time.
    void advance(double seconds);
    /// Runs due blocks and waits for posts from other threads until `done` holds; false when
    /// `timeout` passes first (a generous bound against a hang, not a timing assumption).
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));
    /// Blocks waiting, due or not.
    std::size_t pendingCount() const;

private:
    mutable std::mutex mutex_;  // guards the fields below: other threads post
    std::condition_variable posted_;
    TimePoint now_;
    std::uint64_t nextOrder_ = 0;
    std::map<std::pair<TimePoint, std::uint64_t>, std::function<void()>> pending_;  // (due, order)
};

}  // namespace quillora
