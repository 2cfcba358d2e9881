#include <benchmark/benchmark.h>

#include "Sonvale/Shared/NumberFormat.hpp"

static void BM_ShortestString(benchmark::State& state) {
    double value = 0.84000003;
    for (auto _ : state) benchmark::DoNotOptimize(sonvale::shortestString(value));
}
BENCHMARK(BM_ShortestString);

