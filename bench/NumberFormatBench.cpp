// Numbers as the engine writes them (shortestString: the shortest round-trip digits laid out
// as "0.84000003" or "1e-05"), against the standard library's shortest conversion of the same
// values into a string (std::to_chars, which finds the digits and leaves only the layout to
// us), rounds alternating in the same run. The values are what results and vocabularies hold:
// confidences, timings in seconds, probabilities down to 1e-7, whole counts.
// Reproduce: build/bench/sonvale_bench --benchmark_filter=ShortestString

#include <benchmark/benchmark.h>

#include <array>
#include <charconv>
#include <string>

#include "RatioRounds.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"

namespace {

constexpr std::array<double, 8> kValues = {0.84000003, 12.48, 0.0625, 3.2e-07, 1500.0, 0.999871, 7.0, 123456.789};

template <typename F>
void BM_ShortestString(benchmark::State& state) {
    std::size_t at = 0;
    std::string text;
    auto ours = [&] {
        text = sonvale::shortestString(static_cast<F>(kValues[at++ % kValues.size()]));
        benchmark::DoNotOptimize(text.data());
    };
    auto library = [&] {
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<F>(kValues[at++ % kValues.size()]));
        text.assign(buffer, result.ptr);
        benchmark::DoNotOptimize(text.data());
    };
    for (auto _ : state) {
        benchratio::report(state, "ours_per_to_chars", benchratio::rounds(library, ours));
    }
}
BENCHMARK_TEMPLATE(BM_ShortestString, double)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ShortestString, float)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
