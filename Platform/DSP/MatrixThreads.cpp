#include "Platform/DSP/MatrixThreads.hpp"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <string_view>

// The pthreads build's own controls of its pool (exported, declared in no header): the
// shutdown it runs around fork(), the number of threads the pool is made for, and the
// number the routines use (its constructor reads the environment only while this is 0).
extern "C" {
int blas_thread_shutdown_(void);
extern int blas_num_threads;
extern int blas_cpu_number;
}

namespace dsp {
namespace {

// Threads to start with the first model; 0 once started or when nothing is pending.
std::atomic<int> pending{0};

}  // namespace

int MatrixThreads::count() { return openblas_get_num_threads(); }

void MatrixThreads::setCount(int threads) { openblas_set_num_threads(std::max(1, threads)); }

void MatrixThreads::holdBack() {
    // The routines first go single-threaded, so nothing hands work to the pool; then the
    // workers end; with the pool made for one thread, a later count starts only the
    // workers that count needs (the library restarts its pool itself when work needs it).
    openblas_set_num_threads(1);
    blas_thread_shutdown_();
    blas_num_threads = 1;
}

void MatrixThreads::holdBackAtLoad(char** environment) {
    constexpr std::string_view chosen = "OPENBLAS_NUM_THREADS=";
    for (char** entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::string_view(*entry).substr(0, chosen.size()) == chosen) return;
    }
    // The constructor finds a pool of one thread already sized and starts no worker.
    blas_num_threads = 1;
    blas_cpu_number = 1;
}

void MatrixThreads::setPendingCount(int threads) { pending.store(std::max(0, threads)); }

void MatrixThreads::startPending() {
    const int threads = pending.exchange(0);
    if (threads > 0) setCount(threads);
}

int MatrixThreads::forDictation(unsigned processors) {
    return std::clamp(static_cast<int>(processors / 2), 1, 4);
}

}  // namespace dsp
