// The last 500 characters of a focused field holding a long document, as the processing
// context takes them: found from the end of the text (Graphemes::last) against the forward
// walk over the whole text (split, then the last 500 joined), on the same 1 MB text of words,
// accents, flags and emoji sequences, rounds alternating in the same run. The ratio falls as
// the text grows: the end read costs the same for any length.
// Reproduce: build/bench/sonvale_bench --benchmark_filter=LastCharacters

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "Platform/Text/Graphemes.hpp"
#include "RatioRounds.hpp"

namespace {

void BM_LastCharactersOfALongField(benchmark::State& state) {
    std::string text;
    while (text.size() < 1'000'000) {
        text += "Gr\u00FC\u00DFe aus dem B\u00FCro \U0001F1E9\U0001F1EA, caf\u0065\u0301 \U0001F468\u200D\U0001F469\u200D\U0001F467\r\n";
    }
    constexpr std::size_t kept = 500;
    std::string result;
    auto fromTheEnd = [&] {
        result = text::Graphemes::last(text, kept);
        benchmark::DoNotOptimize(result.data());
    };
    auto forwardWalk = [&] {
        const auto characters = text::Graphemes::split(text);
        result.clear();
        for (std::size_t i = characters.size() - std::min(kept, characters.size()); i < characters.size(); ++i) {
            result += characters[i];
        }
        benchmark::DoNotOptimize(result.data());
    };
    constexpr int roundCount = 3;
    for (auto _ : state) {
        benchratio::report(state, "end_read_per_forward_walk",
                           benchratio::rounds(forwardWalk, fromTheEnd, roundCount, 10), roundCount);
    }
}
BENCHMARK(BM_LastCharactersOfALongField)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
