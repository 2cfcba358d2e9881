/*
 * Runs the Qt-backed main queue on a real event loop, with posts, hand-overs, delayed blocks and
 * timers coming from the main thread and from workers. Queued work moves only while the main
 * thread turns the loop, so the tests wait in the loop instead of blocking. Blocks run on the main
 * thread, which lets the tests collect results in plain vectors; flags that workers write are
 * atomic. The fixture sets up the Qt application before the queue, and the last test does without
 * the fixture to see what happens when there is none.
 */
#include "Quillora/Core/MainQueue/QtMainQueue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Tests/Support/Qt/QtApplication.hpp"

namespace quillora {
namespace {

class QtMainQueueTest : public testing::Test {
protected:
    void SetUp() override {
        application_ = testsupport::applicationIfNone<QCoreApplication>();
        queue_ = std::make_unique<QtMainQueue>();
    }

    // Runs the event loop until `condition` holds (or 10 s pass).
    bool runUntil(const std::function<bool()>& condition) {
        // The steady clock keeps the limit at 10 s even if the system time is changed meanwhile.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // Each turn lasts about 10 ms and then the condition is looked at again, so the
            // awaited block need not quit the loop itself.
            QEventLoop loop;
            QTimer::singleShot(10, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return true;
    }

    // Declared before the queue because members are destroyed in reverse order: the queue goes
    // first, while the application still exists.
    std::unique_ptr<QCoreApplication> application_;
    std::unique_ptr<QtMainQueue> queue_;
};

TEST_F(QtMainQueueTest, RunsPostsOnTheEventLoopAndNeverAfterTheQueueIsGone) {
    std::vector<std::string> ran;
    std::thread worker([&] { queue_->async([&] { ran.push_back("from a thread"); }); });
    // Joining before the next post fixes the order: the worker's block is in line ahead of
    // "posted".
    worker.join();
    queue_->async([&] { ran.push_back("posted"); });
    EXPECT_TRUE(ran.empty());  // not before the current event is done
    // The last block to run ends exec(), so it must come after the two posts; otherwise the loop
    // would quit with them still waiting.
    queue_->asyncAfter(0.01, [&] {
        ran.push_back("delayed");
        QCoreApplication::quit();
    });
    QCoreApplication::exec();
    EXPECT_EQ(ran, (std::vector<std::string>{"from a thread", "posted", "delayed"}));

    queue_->async([&] { ran.push_back("dropped"); });
    auto timer = queue_->scheduleOnce(0.0, [&] { ran.push_back("timer dropped"); });
    // Both blocks are still pending here. The events processed next give them their chance to run,
    // and the count must stay at 3.
    queue_.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(ran.size(), 3u);
    timer.reset();  // the handle outlives its queue safely
}

TEST_F(QtMainQueueTest, WorkFromAnotherThreadRunsOnTheMainThreadBeforeTheCallReturns) {
    EXPECT_TRUE(queue_->isMainThread());
    QThread* mainThread = QCoreApplication::instance()->thread();
    // Starts as true, the wrong answer, so the check passes only if the worker really asked. The
    // other flags start as false for the same reason.
    std::atomic<bool> workerSawMain{true};
    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> returnedAfterWork{false};
    std::atomic<bool> done{false};
    std::jthread worker([&] {
        workerSawMain = queue_->isMainThread();
        // Blocks the worker until the main thread has run the block, so the main thread must turn
        // its loop meanwhile; joining the worker at this point would hang both.
        queue_->sync([&] { ranOnMain = QThread::currentThread() == mainThread; });
        returnedAfterWork = ranOnMain.load();
        done = true;
    });
    ASSERT_TRUE(runUntil([&] { return done.load(); }));
    EXPECT_FALSE(workerSawMain);
    EXPECT_TRUE(ranOnMain);
    EXPECT_TRUE(returnedAfterWork);

    bool direct = false;
    // No event loop is running at this point, so a hand-over that waited for one would never
    // return.
    queue_->sync([&] { direct = true; });  // on the main thread: at once
    EXPECT_TRUE(direct);
}

TEST_F(QtMainQueueTest, BlocksFromSeveralThreadsAllRunInTheOrderEachThreadPostedThem) {
    constexpr int threads = 4;
    constexpr int perThread = 50;
    std::vector<std::vector<int>> seen(threads);  // touched on the main thread only
    std::atomic<int> synced{0};
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            // The thread number is captured by value, since the loop changes `t` while the workers
            // run.
            workers.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i) queue_->async([&, t, i] { seen[t].push_back(i); });
                // Handed over after the thread's posts, so it finds them all done.
                queue_->sync([&, t] {
                    // A hand-over that overtook one of its thread's 50 posts would not be counted,
                    // and the wait for 4 would time out.
                    if (seen[t].size() == perThread) ++synced;
                });
            });
        }
        // Must happen inside this scope: the workers are joined at its end, and they cannot finish
        // until the loop has served their hand-overs.
        ASSERT_TRUE(runUntil([&] { return synced.load() == threads; }));
    }
    std::vector<int> inOrder(perThread);
    for (int i = 0; i < perThread; ++i) inOrder[i] = i;
    // Only the order within each thread is checked; how the threads' blocks interleave is left
    // open.
    for (int t = 0; t < threads; ++t) EXPECT_EQ(seen[t], inOrder) << "thread " << t;
}

TEST_F(QtMainQueueTest, DelayedWorkRunsOnTheMainThreadInDeadlineOrder) {
    QThread* mainThread = QCoreApplication::instance()->thread();
    std::vector<std::string> order;
    bool allOnMain = true;
    auto record = [&](std::string name) {
        // The name is copied into the block, as the parameter is gone by the time the block runs.
        return [&, name] {
            allOnMain = allOnMain && QThread::currentThread() == mainThread;
            order.push_back(name);
        };
    };
    // Far enough ahead that a loaded machine pausing this thread between the calls below
    // cannot move the zero-delay work past it.
    queue_->asyncAfter(0.5, record("later"));
    queue_->asyncAfter(0.0, record("first"));
    queue_->asyncAfter(0.0, record("second"));
    std::jthread worker([&] { queue_->asyncAfter(0.0, record("from a worker")); });
    worker.join();
    ASSERT_TRUE(runUntil([&] { return order.size() == 4; }));
    EXPECT_TRUE(allOnMain);
    // With the first two and the last of the four names fixed, the worker's block can only be
    // third. "later" was posted before them all, so the deadline decides, not the order of
    // posting.
    EXPECT_THAT(std::vector<std::string>(order.begin(), order.begin() + 2), testing::ElementsAre("first", "second"));
    EXPECT_EQ(order.back(), "later");
}

TEST_F(QtMainQueueTest, BlocksMayPostAgainFromEveryKindOfPost) {
    std::vector<std::string> ran;
    // Posting from inside a running block must neither hang nor lose the new block, whichever way
    // the outer one came in.
    queue_->async([&] { queue_->async([&] { ran.push_back("after a post"); }); });
    queue_->asyncAfter(0.0, [&] { queue_->async([&] { ran.push_back("after a zero delay"); }); });
    queue_->asyncAfter(0.001, [&] { queue_->asyncAfter(0.0, [&] { ran.push_back("after a delay"); }); });
    std::jthread worker([&] {
        queue_->sync([&] { queue_->async([&] { ran.push_back("after a hand-over"); }); });
    });
    ASSERT_TRUE(runUntil([&] { return ran.size() == 4; }));
    // The four routes take different times, so the order of arrival is not fixed.
    EXPECT_THAT(ran, testing::UnorderedElementsAre("after a post", "after a zero delay", "after a delay",
                                                   "after a hand-over"));
}

TEST_F(QtMainQueueTest, TimersFireOnceUnlessTakenBackAndUptimeMoves) {
    const double start = queue_->uptime();
    std::vector<std::string> fired;
    auto kept = queue_->scheduleOnce(0.02, [&] { fired.push_back("kept"); });
    auto cancelled = queue_->scheduleOnce(0.01, [&] { fired.push_back("cancelled"); });
    auto dropped = queue_->scheduleOnce(0.01, [&] { fired.push_back("dropped"); });
    cancelled->cancel();
    dropped.reset();
    // The two timers taken back were due at 0.01 s, before the kept one at 0.02 s, so if either
    // still fired it would normally show up by now.
    ASSERT_TRUE(runUntil([&] { return !fired.empty(); }));
    EXPECT_EQ(fired, (std::vector<std::string>{"kept"}));
    EXPECT_GT(queue_->uptime(), start);
}

// A plain TEST, because the fixture would create the application that has to be absent here.
// Building the queue without one is allowed; asking it for the main thread throws. The application
// instance is shared by the whole process, hence the skip if something else has made one.
TEST(QtMainQueueWithoutApplicationTest, SaysWhatIsMissing) {
    if (QCoreApplication::instance() != nullptr) GTEST_SKIP() << "a Qt application exists in this process";
    QtMainQueue queue;
    EXPECT_THROW(queue.isMainThread(), std::logic_error);
}

}  // namespace
}  // namespace quillora
