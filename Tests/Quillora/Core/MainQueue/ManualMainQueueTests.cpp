/*
 * Drives the hand-operated main queue and checks what runs when. Posted blocks wait until the test
 * runs them, and delayed blocks and timers wait until the test moves the queue's own clock, so
 * delays cost no real time. Each test builds a fresh queue, so its clock, pending blocks and
 * counters carry nothing over.
 */
#include "Quillora/Core/MainQueue/ManualMainQueue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quillora {
namespace {

TEST(ManualMainQueueTests, RunsPostsInOrderAndDelayedBlocksAtTheirTime) {
    ManualMainQueue queue;
    std::vector<std::string> ran;
    queue.asyncAfter(2.0, [&] { ran.push_back("after 2"); });
    queue.asyncAfter(1.0, [&] { ran.push_back("after 1"); });
    queue.async([&] {
        ran.push_back("first");
        queue.async([&] { ran.push_back("posted by first"); });
    });
    queue.async([&] { ran.push_back("second"); });
    // Three, not two: the block posted by "first" joins the end of the line and still runs in this
    // call. The delayed blocks stay, as the clock has not moved.
    EXPECT_EQ(queue.runPending(), 3);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "posted by first"}));
    const auto start = queue.now();
    queue.advance(1.5);
    EXPECT_EQ(ran.back(), "after 1");
    EXPECT_EQ(queue.now() - start, std::chrono::milliseconds(1500));
    // 1.5 + 0.5 lands exactly on 2.0, so a block due at the very moment the clock reaches must
    // run.
    queue.advance(0.5);
    EXPECT_EQ(ran.back(), "after 2");
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST(ManualMainQueueTests, WaitsForPostsFromOtherThreads) {
    ManualMainQueue queue;
    int value = 0;
    std::thread worker([&] { queue.async([&] { value = 42; }); });
    // An EXPECT rather than an ASSERT, so that a failure still reaches the join; destroying a
    // joinable std::thread ends the process.
    EXPECT_TRUE(queue.runUntil([&] { return value == 42; }));
    worker.join();
}

TEST(ManualMainQueueTests, TimersFireAtTheirTimeUnlessTakenBack) {
    ManualMainQueue queue;
    const double start = queue.uptime();
    std::vector<double> fired;
    auto kept = queue.scheduleOnce(0.3, [&] { fired.push_back(queue.uptime() - start); });
    auto cancelled = queue.scheduleOnce(0.2, [&] { fired.push_back(-1); });
    auto dropped = queue.scheduleOnce(0.1, [&] { fired.push_back(-2); });
    cancelled->cancel();
    dropped.reset();  // destroying the handle takes the block back too
    EXPECT_EQ(queue.pendingCount(), 1u);
    // One jump to 0.5, yet the block must read 0.3: the clock shows each timer's own due time
    // while it runs.
    queue.advance(0.5);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_NEAR(fired[0], 0.3, 1e-9);
    EXPECT_NEAR(queue.uptime() - start, 0.5, 1e-9);
    kept->cancel();  // after it ran: nothing happens

    // A handle may outlive its queue.
    auto queue2 = std::make_unique<ManualMainQueue>();
    auto late = queue2->scheduleOnce(1.0, [] {});
    queue2.reset();
    late->cancel();
}

TEST(ManualMainQueueTests, PausesMoveTheClockAndSyncCountsHandOvers) {
    ManualMainQueue queue;
    bool ranOnMain = false;
    queue.onMainThread = false;
    // The queue counts as the main thread only while the block runs, then goes back to what the
    // test had set.
    queue.sync([&] { ranOnMain = queue.isMainThread(); });
    EXPECT_TRUE(ranOnMain);
    EXPECT_FALSE(queue.isMainThread());
    EXPECT_EQ(queue.handOvers, 1);
    queue.onMainThread = true;
    queue.sync([] {});
    EXPECT_EQ(queue.handOvers, 1);

    int restored = 0;
    queue.asyncAfter(0.1, [&] { ++restored; });
    queue.pause(0.25);
    EXPECT_EQ(restored, 0);  // nothing else runs while the thread is blocked
    EXPECT_THAT(queue.pauses, testing::ElementsAre(0.25));
    // The pause took the clock to 0.25, past the 0.1 deadline, so the block is already due and
    // needs no advance.
    EXPECT_EQ(queue.runPending(), 1);
    EXPECT_EQ(restored, 1);
}

}  // namespace
}  // namespace quillora
