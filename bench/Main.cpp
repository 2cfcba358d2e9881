#include <benchmark/benchmark.h>

#include <cstdio>

#include "RatioRounds.hpp"

// As BENCHMARK_MAIN, but a run in which a comparison lacked its reference fails: a figure
// that could not be measured must not read as met.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (const int missing = benchratio::missingReferenceCount()) {
        std::fprintf(stderr, "%d comparison(s) lacked their reference: install them with scripts/setup-bench\n", missing);
        return 1;
    }
    return 0;
}
