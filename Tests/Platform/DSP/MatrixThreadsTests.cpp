#include "Platform/DSP/MatrixThreads.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/DSP/Matrix.hpp"
#include "Tests/Support/ChildProcess.hpp"

namespace dsp {
namespace {

// A pool held back at one thread grows to the pending size once, when models first run;
// with nothing pending, starting changes nothing.
TEST(MatrixThreadsTests, PendingThreadsStartOnceWhenModelsRun) {
    const int before = MatrixThreads::count();
    MatrixThreads::setCount(1);
    ASSERT_EQ(MatrixThreads::count(), 1);

    MatrixThreads::startPending();
    EXPECT_EQ(MatrixThreads::count(), 1) << "nothing pending";

    MatrixThreads::setPendingCount(3);
    EXPECT_EQ(MatrixThreads::count(), 1) << "held back until models run";
    MatrixThreads::startPending();
    EXPECT_EQ(MatrixThreads::count(), 3);

    MatrixThreads::setCount(2);
    MatrixThreads::startPending();
    EXPECT_EQ(MatrixThreads::count(), 2) << "started once only";

    MatrixThreads::setCount(before);
}

int threadsOfThisProcess() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// Held back, the workers the library started at load are gone; the pending count later
// starts exactly the workers it needs, and they do the work.
TEST(MatrixThreadsTests, HoldingBackEndsTheWorkersAndTheFirstModelStartsOnlyThoseItNeeds) {
    MatrixThreads::setCount(4);
    const int before = threadsOfThisProcess();
    MatrixThreads::holdBack();
    EXPECT_EQ(MatrixThreads::count(), 1);
    const int heldBack = threadsOfThisProcess();
    EXPECT_LE(heldBack, before - 3) << "the workers ended";

    MatrixThreads::setPendingCount(3);
    EXPECT_EQ(threadsOfThisProcess(), heldBack);
    MatrixThreads::startPending();
    EXPECT_EQ(MatrixThreads::count(), 3);
    EXPECT_EQ(threadsOfThisProcess(), heldBack + 2) << "two workers beside the calling thread";

    // The pool computes: a product large enough to be split over the threads.
    const std::size_t n = 256;
    std::vector<float> a(n * n, 1.0f), b(n * n, 2.0f), c(n * n, 0.0f);
    matrixMultiply(a.data(), b.data(), c.data(), n, n, n);
    EXPECT_FLOAT_EQ(c.front(), 2.0f * n);
    EXPECT_FLOAT_EQ(c.back(), 2.0f * n);
}

// Held back before the library's constructor runs (the probe's pre-initialisation
// function), the pool never starts its workers: the program enters main() with its one
// thread, and a pending count later starts the workers it names, which compute. A count
// the environment names is the library's to honour.
TEST(MatrixThreadsTests, HeldBackAtLoadThePoolStartsNoWorkersUntilACountIsSet) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor: the library starts no workers anyway";
    struct Case {
        const char* name;
        std::optional<std::string> count;
        std::string atMain;
    };
    const Case cases[] = {
        {"no count named", std::nullopt, "at main: 1 threads, count 1"},
        {"the user's count", "2", "at main: 2 threads, count 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto probe = testsupport::ChildProcess::start(
            {testsupport::ChildProcess::besideTestProgram("platform_dsp_matrix_threads_probe").string()},
            {{"OPENBLAS_NUM_THREADS", c.count}, {"OMP_NUM_THREADS", std::nullopt}, {"GOTO_NUM_THREADS", std::nullopt}});
        ASSERT_NE(probe, nullptr);
        ASSERT_EQ(probe->waitForExit(), 0);
        ASSERT_EQ(probe->lines().size(), 3u);
        EXPECT_EQ(probe->lines()[0], c.atMain);
        EXPECT_EQ(probe->lines()[1], "after the product: 3 threads, count 3");
        EXPECT_EQ(probe->lines()[2], "value 512");
    }
}

TEST(MatrixThreadsTests, ADictationGetsHalfTheProcessorsUpToFour) {
    const std::pair<unsigned, int> cases[] = {{0, 1}, {1, 1}, {2, 1}, {4, 2}, {6, 3}, {8, 4}, {16, 4}, {128, 4}};
    for (const auto& [processors, threads] : cases) {
        EXPECT_EQ(MatrixThreads::forDictation(processors), threads) << processors << " processors";
    }
}

}  // namespace
}  // namespace dsp
