/*
 * Checks that BackgroundQueue runs its items in order, away from the calling thread, and survives
 * one that throws. Items report back through a ManualMainQueue, which the test drives itself.
 */
#include "Quillora/App/BackgroundQueue.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "Quillora/Core/MainQueue/ManualMainQueue.hpp"

namespace quillora {
namespace {

TEST(BackgroundQueueTests, RunsWorkInOrderOneAtATimeOffTheCallingThread) {
    ManualMainQueue results;
    std::vector<int> order;
    std::thread::id caller = std::this_thread::get_id();
    bool offCaller = true;
    {
        BackgroundQueue queue;
        for (int i = 0; i < 5; ++i) {
            queue.async([&, i] {
                if (std::this_thread::get_id() == caller) offCaller = false;
                if (i == 2) throw std::runtime_error("a failing item does not stop the queue");
                results.async([&, i] { order.push_back(i); });
            });
        }
        // Four results, not five: item 2 throws before it posts, leaving 0, 1, 3, 4.
        EXPECT_TRUE(results.runUntil([&] { return order.size() == 4; }));
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
    EXPECT_TRUE(offCaller);
}

}  // namespace
}  // namespace quillora
