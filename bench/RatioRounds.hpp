#pragma once
// A figure measured as a ratio against its reference in the same run: subject and reference
// are timed in turn (CPU time of the measuring thread), round after round, so whatever else
// loads the machine disturbs both alike. The ratio's min, median and max over the rounds become counters of the benchmark
// and a printed line.
//
//   const benchratio::Spread ratio = benchratio::rounds(reference, subject);
//   benchratio::report(state, "dispatch_per_dictionary", ratio);

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

namespace benchratio {

/// Rounds per figure: enough that the median stands when a loaded machine disturbs a few.
inline constexpr int defaultRounds = 21;

struct Spread {
    double min = 0;
    double median = 0;
    double max = 0;
};

inline Spread spreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return Spread{values.front(), values[values.size() / 2], values.back()};
}

/// CPU seconds this thread has used: time the scheduler gives to other processes of a busy
/// machine does not count, so the two sides of a ratio are measured alike.
inline double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

/// CPU seconds per call of `body`, over `iterations` calls.
template <typename Body>
double secondsPerCall(Body& body, int iterations) {
    const double start = threadSeconds();
    for (int i = 0; i < iterations; ++i) body();
    return (threadSeconds() - start) / iterations;
}

/// subject time / reference time, per round. Within a round the two alternate in ten
/// blocks of iterations / 10 calls, so a burst of load lands on both.
template <typename Reference, typename Subject>
Spread rounds(Reference reference, Subject subject, int roundCount = defaultRounds, int iterations = 20000) {
    constexpr int blocks = 10;
    const int perBlock = std::max(1, iterations / blocks);
    secondsPerCall(reference, perBlock);  // warm caches and allocators first
    secondsPerCall(subject, perBlock);
    std::vector<double> ratios;
    for (int round = 0; round < roundCount; ++round) {
        double referenceSeconds = 0;
        double subjectSeconds = 0;
        for (int block = 0; block < blocks; ++block) {
            referenceSeconds += secondsPerCall(reference, perBlock);
            subjectSeconds += secondsPerCall(subject, perBlock);
        }
        ratios.push_back(subjectSeconds / referenceSeconds);
    }
    return spreadOf(std::move(ratios));
}

/// The CPU seconds of this whole process (every thread): the measure of a comparison with a
/// reference in another process, which reports the same of itself.
inline double processSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

/// References found missing in this run (bench/Main.cpp makes the run fail when any was).
inline int& missingReferenceCount() {
    static int count = 0;
    return count;
}

/// A comparison whose reference (a peer program, a Python module, a bundle) is absent
/// cannot show a miss: the benchmark stops with `message` and the whole run fails at its end,
/// instead of passing without the figure. scripts/setup-bench installs every reference.
inline void missingReference(benchmark::State& state, const std::string& message) {
    ++missingReferenceCount();
    std::fprintf(stderr, "MISSING REFERENCE: %s\n", message.c_str());
    state.SkipWithError(("missing reference: " + message).c_str());
}

inline void report(benchmark::State& state, const std::string& label, const Spread& ratio,
                   int roundCount = defaultRounds) {
    state.counters[label + "_min"] = ratio.min;
    state.counters[label + "_median"] = ratio.median;
    state.counters[label + "_max"] = ratio.max;
    std::printf("%s: min %.2f median %.2f max %.2f over %d rounds\n", label.c_str(), ratio.min, ratio.median,
                ratio.max, roundCount);
    std::fflush(stdout);
}

}  // namespace benchratio
