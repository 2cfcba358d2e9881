// A program that holds the matrix routines' pool back at load, as the application does: it
// prints its thread count on entering main(), then after a pending count of three started
// and a product ran on it, and the product's first value.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/DSP/Matrix.hpp"
#include "Platform/DSP/MatrixThreads.hpp"
#include "Tests/Support/Sanitizer/ThreadSanitizer.hpp"

namespace {

void holdMatrixThreadsAtLoad(int, char**, char** environment) { dsp::MatrixThreads::holdBackAtLoad(environment); }
[[gnu::section(".preinit_array"), gnu::used]] void (*const matrixThreadsAtLoad)(int, char**, char**) =
    holdMatrixThreadsAtLoad;

// ThreadSanitizer's runtime starts a thread of its own with the process's first other thread:
// it is not one of the pool's.
constexpr int toolThreads = testsupport::underThreadSanitizer ? 1 : 0;

int threadsOfThisProcess() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            const int threads = std::stoi(line.substr(8));
            return threads > 1 ? threads - toolThreads : threads;
        }
    }
    return -1;
}

}  // namespace

int main() {
    std::printf("at main: %d threads, count %d\n", threadsOfThisProcess(), dsp::MatrixThreads::count());
    dsp::MatrixThreads::setPendingCount(3);
    dsp::MatrixThreads::startPending();
    const std::size_t n = 256;
    std::vector<float> a(n * n, 1.0f), b(n * n, 2.0f), c(n * n, 0.0f);
    dsp::matrixMultiply(a.data(), b.data(), c.data(), n, n, n);
    std::printf("after the product: %d threads, count %d\n", threadsOfThisProcess(), dsp::MatrixThreads::count());
    std::printf("value %g\n", double(c.back()));
    return 0;
}
