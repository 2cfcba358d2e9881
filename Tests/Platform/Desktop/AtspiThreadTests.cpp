// The accessibility library's thread: callers get an answer or give up in bounded time,
// whatever the thread is busy with, and a write that has started is never reported as not
// done while it lands.

#include "Platform/Desktop/AtspiThread.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace desktop {
namespace {

using namespace std::chrono_literals;

// A gate a job waits at until the test opens it.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

TEST(AtspiThreadTest, RunsWorkOnItsOwnThreadWithItsOwnContext) {
    AtspiThread thread;
    auto answer = thread.call<bool>(
        [&](AtspiThread::Ticket&) {
            // The library attaches its sources to the thread-default context of the thread it runs on.
            return thread.isCurrent() && g_main_context_get_thread_default() == thread.context() &&
                   thread.context() != g_main_context_default();
        },
        5s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(*answer);
    EXPECT_FALSE(thread.isCurrent());
}

TEST(AtspiThreadTest, ACallerGivesUpAtItsBudgetAndAQueuedJobItGaveUpOnNeverRuns) {
    AtspiThread thread;
    Gate gate;
    std::promise<void> blocking;
    thread.post([&] {
        blocking.set_value();
        gate.wait();  // a call that does not come back
    });
    blocking.get_future().wait();

    std::atomic<bool> ran{false};
    const auto before = std::chrono::steady_clock::now();
    auto answer = thread.call<int>(
        [&](AtspiThread::Ticket&) {
            ran = true;
            return 1;
        },
        100ms);
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);

    gate.open();
    // A job queued after the abandoned one still runs, and runs after it.
    EXPECT_EQ(thread.call<int>([](AtspiThread::Ticket&) { return 2; }, 5s), 2);
    EXPECT_FALSE(ran);
}

TEST(AtspiThreadTest, WhileAJobItsCallerGaveUpOnRunsNewCallsGetNoAnswerAtOnce) {
    AtspiThread thread;
    Gate gate;
    std::promise<void> started;
    auto startedFuture = started.get_future();
    auto first = thread.call<int>(
        [&](AtspiThread::Ticket&) {
            started.set_value();
            gate.wait();  // a library call that never comes back
            return 1;
        },
        200ms);
    EXPECT_EQ(first, std::nullopt);
    ASSERT_EQ(startedFuture.wait_for(10s), std::future_status::ready);

    // A budget no test run could wait out: the answer has to come without waiting for it.
    std::atomic<bool> ran{false};
    EXPECT_EQ(thread.call<int>(
                  [&](AtspiThread::Ticket&) {
                      ran = true;
                      return 2;
                  },
                  std::chrono::hours(24)),
              std::nullopt);

    // Once the job is over (a posted job runs after it), calls are answered again.
    std::promise<void> over;
    thread.post([&] { over.set_value(); });
    gate.open();
    over.get_future().wait();
    EXPECT_EQ(thread.call<int>([](AtspiThread::Ticket&) { return 3; }, 10s), 3);
    EXPECT_FALSE(ran);
}

TEST(AtspiThreadTest, AWriteThatHasCommittedIsWaitedForAndOneThatHasNotIsCancelled) {
    AtspiThread thread;
    constexpr auto budget = 500ms;
    {
        // Committed within the budget, done after it: the caller waits for the outcome.
        Gate gate;
        std::promise<void> committed;
        const auto deadline = std::chrono::steady_clock::now() + budget;
        std::thread opener([&] {
            ASSERT_EQ(committed.get_future().wait_for(10s), std::future_status::ready);
            while (std::chrono::steady_clock::now() <= deadline) std::this_thread::yield();
            gate.open();
        });
        auto answer = thread.call<std::string>(
            [&](AtspiThread::Ticket& ticket) {
                if (!ticket.commit()) return std::string("cancelled");
                committed.set_value();
                gate.wait();
                return std::string("written");
            },
            budget);
        opener.join();
        EXPECT_EQ(answer, "written");
    }
    {
        // The caller gave up before the job reached its write: the job learns it and writes nothing.
        Gate gate;
        std::promise<void> started;
        auto startedFuture = started.get_future();
        std::promise<std::string> outcome;
        auto answer = thread.call<int>(
            [&](AtspiThread::Ticket& ticket) {
                started.set_value();
                gate.wait();
                outcome.set_value(ticket.commit() ? "written" : "cancelled");
                return 0;
            },
            budget);
        EXPECT_EQ(answer, std::nullopt);
        ASSERT_EQ(startedFuture.wait_for(10s), std::future_status::ready);
        gate.open();
        EXPECT_EQ(outcome.get_future().get(), "cancelled");
    }
}

TEST(AtspiThreadTest, CallsFromTheThreadItselfRunAtOnce) {
    AtspiThread thread;
    auto answer = thread.call<int>(
        [&](AtspiThread::Ticket&) { return thread.call<int>([](AtspiThread::Ticket&) { return 7; }, 0ms).value_or(0); },
        5s);
    EXPECT_EQ(answer, 7);
}

}  // namespace
}  // namespace desktop
