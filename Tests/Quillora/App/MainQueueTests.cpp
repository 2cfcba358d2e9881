/*
 * Checks three queues that run blocks later: one driven by hand with its own clock, one that works
 * on another thread, and one on Qt's event loop. Blocks record what ran in locals captured by
 * reference, so the order of the records is the order of execution. Background work hands its
 * results to the hand-driven queue, and the test thread runs them there.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <thread>

#include "Quillora/App/BackgroundQueue.hpp"
#include "Quillora/App/ManualMainQueue.hpp"
#include "Quillora/App/QtMainQueue.hpp"

namespace quillora {
namespace {

// Creates the application object on the first call unless one already exists. It is never deleted,
// and argc and argv are static because QCoreApplication keeps referring to them for its whole
// life.
QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
    return *QCoreApplication::instance();
}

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
    // The count includes the block that "first" posts while the queue is being drained, but not
    // the two delayed ones, as the clock has not moved.
    EXPECT_EQ(queue.runPending(), 3);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "posted by first"}));
    const auto start = queue.now();
    // At 1.5 only the 1.0 block is due. The next step of 0.5 lands exactly on 2.0, which is enough
    // for the other.
    queue.advance(1.5);
    EXPECT_EQ(ran.back(), "after 1");
    EXPECT_EQ(queue.now() - start, std::chrono::milliseconds(1500));
    queue.advance(0.5);
    EXPECT_EQ(ran.back(), "after 2");
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST(ManualMainQueueTests, WaitsForPostsFromOtherThreads) {
    ManualMainQueue queue;
    int value = 0;
    std::thread worker([&] { queue.async([&] { value = 42; }); });
    EXPECT_TRUE(queue.runUntil([&] { return value == 42; }));
    worker.join();
}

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
                // Item 2 throws before it posts a result, so four of the five items report: 0, 1,
                // 3 and 4.
                if (i == 2) throw std::runtime_error("a failing item does not stop the queue");
                results.async([&, i] { order.push_back(i); });
            });
        }
        EXPECT_TRUE(results.runUntil([&] { return order.size() == 4; }));
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
    EXPECT_TRUE(offCaller);
}

TEST(QtMainQueueTests, RunsPostsOnTheEventLoopAndNeverAfterTheQueueIsGone) {
    application();
    std::vector<std::string> ran;
    auto queue = std::make_unique<QtMainQueue>();
    std::thread worker([&] { queue->async([&] { ran.push_back("from a thread"); }); });
    // Joining here puts the thread's post ahead of the next one, which makes the expected order
    // certain.
    worker.join();
    queue->async([&] { ran.push_back("posted"); });
    EXPECT_TRUE(ran.empty());  // not before the current event is done
    queue->asyncAfter(0.01, [&] {
        ran.push_back("delayed");
        QCoreApplication::quit();
    });
    QCoreApplication::exec();
    EXPECT_EQ(ran, (std::vector<std::string>{"from a thread", "posted", "delayed"}));

    queue->async([&] { ran.push_back("dropped"); });
    // The block is still waiting when its queue is destroyed, so processing events afterwards must
    // leave the three earlier records alone.
    queue.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(ran.size(), 3u);
}

}  // namespace
}  // namespace quillora
