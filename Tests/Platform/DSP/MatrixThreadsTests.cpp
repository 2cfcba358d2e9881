#include "Platform/DSP/MatrixThreads.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/DSP/Matrix.hpp"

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

TEST(MatrixThreadsTests, ADictationGetsHalfTheProcessorsUpToFour) {
    const std::pair<unsigned, int> cases[] = {{0, 1}, {1, 1}, {2, 1}, {4, 2}, {6, 3}, {8, 4}, {16, 4}, {128, 4}};
    for (const auto& [processors, threads] : cases) {
        EXPECT_EQ(MatrixThreads::forDictation(processors), threads) << processors << " processors";
    }
}

}  // namespace
}  // namespace dsp
