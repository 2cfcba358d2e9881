/*
 * Checks how QtInjectionScheduler moves work to Qt's main thread, with the test's own thread as
 * that main thread. Worker threads hand work over while the test turns the event loop through
 * runUntil, since work handed over from elsewhere runs only when that loop does. Results come back
 * in captured variables, which are atomic where a worker and the test both use them before a join.
 * Without an application there is no main thread to name, and the scheduler must throw.
 */
#include "Quillora/Core/TextInjection/QtInjectionScheduler.hpp"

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
#include <thread>
#include <vector>

namespace quillora {
namespace {

class QtInjectionSchedulerTest : public testing::Test {
protected:
    void SetUp() override {
        if (QCoreApplication::instance() == nullptr) {
            // QCoreApplication keeps a reference to argc and uses argv for its whole life, so
            // these are static and outlive the fixture's application.
            static int argc = 1;
            static char name[] = "quillora_textinjection_tests";
            static char* argv[] = {name, nullptr};
            application_ = std::make_unique<QCoreApplication>(argc, argv);
        }
    }

    // Runs the event loop until `condition` holds (or 10 s pass).
    bool runUntil(const std::function<bool()>& condition) {
        // The loop runs in slices of about 10 ms, so that the condition and the deadline are
        // looked at again even when no event arrives. The steady clock keeps the limit right if
        // the system time is changed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            QEventLoop loop;
            QTimer::singleShot(10, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return true;
    }

    std::unique_ptr<QCoreApplication> application_;
    QtInjectionScheduler scheduler_;
};

TEST_F(QtInjectionSchedulerTest, WorkFromAnotherThreadRunsOnTheMainThreadBeforeTheCallReturns) {
    EXPECT_TRUE(scheduler_.isMainThread());
    QThread* mainThread = QCoreApplication::instance()->thread();
    std::atomic<bool> workerSawMain{true};
    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> returnedAfterWork{false};
    std::atomic<bool> done{false};
    std::jthread worker([&] {
        workerSawMain = scheduler_.isMainThread();
        scheduler_.runOnMainThread([&] { ranOnMain = QThread::currentThread() == mainThread; });
        returnedAfterWork = ranOnMain.load();
        done = true;
    });
    // The main thread has to turn its loop here: the worker is blocked in runOnMainThread until
    // its work has run, so joining it at this point would wait for ever.
    ASSERT_TRUE(runUntil([&] { return done.load(); }));
    EXPECT_FALSE(workerSawMain);
    EXPECT_TRUE(ranOnMain);
    EXPECT_TRUE(returnedAfterWork);

    bool direct = false;
    scheduler_.runOnMainThread([&] { direct = true; });  // on the main thread: at once
    EXPECT_TRUE(direct);
}

TEST_F(QtInjectionSchedulerTest, DelayedWorkRunsOnTheMainThreadInDeadlineOrder) {
    QThread* mainThread = QCoreApplication::instance()->thread();
    std::vector<std::string> order;
    bool allOnMain = true;
    auto record = [&](std::string name) {
        return [&, name] {
            allOnMain = allOnMain && QThread::currentThread() == mainThread;
            order.push_back(name);
        };
    };
    scheduler_.runOnMainThreadAfter(0.03, record("later"));
    scheduler_.runOnMainThreadAfter(0.0, record("first"));
    scheduler_.runOnMainThreadAfter(0.0, record("second"));
    std::jthread worker([&] { scheduler_.runOnMainThreadAfter(0.0, record("from a worker")); });
    // This join can return without the event loop running because delayed work is only queued; a
    // call that waited for its work would deadlock here.
    worker.join();
    ASSERT_TRUE(runUntil([&] { return order.size() == 4; }));
    EXPECT_TRUE(allOnMain);
    // With four entries, these two first and "later" last, the worker's entry can only be third,
    // so all four places are fixed.
    EXPECT_THAT(std::vector<std::string>(order.begin(), order.begin() + 2), testing::ElementsAre("first", "second"));
    EXPECT_EQ(order.back(), "later");
}

TEST(QtInjectionSchedulerWithoutApplicationTest, SaysWhatIsMissing) {
    if (QCoreApplication::instance() != nullptr) GTEST_SKIP() << "a Qt application exists in this process";
    QtInjectionScheduler scheduler;
    EXPECT_THROW(scheduler.isMainThread(), std::logic_error);
}

}  // namespace
}  // namespace quillora
