// The synthesis text front end over 100 KB of English dense with numbers and units, timed
// against espeak-ng's own text-to-phoneme pass (`espeak-ng -q -x`) on the same text in the
// same run. espeak-ng runs as a whole process per round (start-up included), so the ratio
// is the front end's wall time over espeak-ng's for the same characters.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "RatioRounds.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Preprocess/TtsTextPreprocessor.hpp"

// The cases of this file, apart from those of the other files of the benchmark program.
namespace tts_preprocess_bench {

namespace fs = std::filesystem;
constexpr int kRounds = 5;
constexpr std::size_t kTextBytes = 100 * 1024;

// Sentences with currency, clock times, decimals, units, ranges, digit groups, abbreviations
// and plain numbers, varied by a counter so no two sentences are the same.
std::string englishDenseWithNumbers() {
    const char* units[] = {"kg", "km", "ml", "ft", "lbs", "°C", "min", "oz", "cm", "gal"};
    std::string text;
    for (unsigned i = 1; text.size() < kTextBytes; ++i) {
        const unsigned a = (i * 7919u) % 10000u;
        const unsigned b = (i * 104729u) % 1000u;
        text += "On day " + std::to_string(i % 31 + 1) + " Dr. Smith paid $" + std::to_string(a) + "." +
                std::to_string(b % 100) + " for " + std::to_string(b % 50 + 1) + " " + units[i % 10] +
                " of supplies, e.g. flour, at " + std::to_string(i % 12 + 1) + ":" + std::to_string(10 + i % 50) +
                ". Prices rose " + std::to_string(b % 9 + 1) + "." + std::to_string(a % 10) + " percent, from " +
                std::to_string(a % 100) + "-" + std::to_string(a % 100 + 20) + " units to " +
                std::to_string(1000 + a) + "," + std::to_string(100 + b % 900) + " vs last year's " +
                std::to_string(b) + " in the 1990s. ";
    }
    return text;
}

double wallSecondsOf(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return status == 0 ? seconds : -1.0;
}

void BM_TtsPreprocessAgainstEspeak(benchmark::State& state) {
    if (::access("/usr/bin/espeak-ng", X_OK) != 0) {
        benchratio::missingReference(state, "espeak-ng is not installed (scripts/setup-bench): no reference to time against");
        return;
    }
    const std::string text = englishDenseWithNumbers();
    // Characters, not bytes: "°" takes two bytes.
    double characters = 0;
    for (char c : text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    const fs::path input = fs::temp_directory_path() / ("sonvale-tts-bench-" + std::to_string(::getpid()) + ".txt");
    std::ofstream(input, std::ios::binary) << text;
    const std::string command = "/usr/bin/espeak-ng -q -x -f '" + input.string() + "' > /dev/null 2>&1";
    for (auto _ : state) {
        std::vector<double> ratios;
        double oursSeconds = 0;
        double espeakSeconds = 0;
        for (int round = 0; round < kRounds; ++round) {
            const double reference = wallSecondsOf(command);
            if (reference <= 0) {
                state.SkipWithError("espeak-ng failed on the benchmark text");
                break;
            }
            const auto start = std::chrono::steady_clock::now();
            auto result = sonvale::TtsTextPreprocessor::preprocessDetailed(text);
            const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            benchmark::DoNotOptimize(result.text.data());
            ratios.push_back(ours / reference);
            oursSeconds += ours;
            espeakSeconds += reference;
        }
        if (ratios.size() != kRounds) break;
        const auto ratio = benchratio::spreadOf(ratios);
        benchratio::report(state, "preprocess_over_espeak_time", ratio, kRounds);
        state.counters["preprocess_chars_per_s"] = characters * kRounds / oursSeconds;
        state.counters["espeak_chars_per_s"] = characters * kRounds / espeakSeconds;
    }
    std::error_code ignored;
    fs::remove(input, ignored);
}
BENCHMARK(BM_TtsPreprocessAgainstEspeak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A run of spelled-out numbers that no unit follows, then one that a unit follows: the time
// must grow with the text's length, not with its square.
void BM_TtsPreprocessNumberWordRun(benchmark::State& state) {
    std::string text;
    for (std::int64_t i = 0; i < state.range(0); ++i) text += "one ";
    text += ". two kg";
    for (auto _ : state) {
        auto result = sonvale::TtsTextPreprocessor::preprocessDetailed(text);
        benchmark::DoNotOptimize(result.text.data());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TtsPreprocessNumberWordRun)->RangeMultiplier(2)->Range(1000, 8000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

}  // namespace tts_preprocess_bench
