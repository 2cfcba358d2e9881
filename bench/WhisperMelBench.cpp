// The second recogniser's Whisper-style log-mel front end on 30 s of audio (one full pass of
// the recogniser): real-time factor, against numpy computing the same formula on the same
// samples in the same run (tools/whisper_mel_reference.py under Debian's /usr/bin/python3;
// reported as absent when it or numpy is missing). numpy_per_ours above 1: we are faster.
// Reproduce on one core: OPENBLAS_NUM_THREADS=1 taskset -c 0 build/bench/sonvale_bench --benchmark_filter=WhisperMel

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "NumpyReference.hpp"
#include "RatioRounds.hpp"
#include "Sonvale/ASR/Qwen3/WhisperMelSpectrogram.hpp"

// The cases of this file, apart from those of the other files of the benchmark program.
namespace whisper_mel_bench {

constexpr double kSeconds = 30.0;
constexpr int kRounds = 11;

void BM_WhisperMelThirtySecondsAgainstNumpy(benchmark::State& state) {
    const auto audio = benchnumpy::speechLikeAudio(kSeconds, 30);
    sonvale::WhisperMelSpectrogram mel;
    for (auto _ : state) {
        std::vector<double> ours, realTime;
        std::vector<std::vector<float>> rows;
        for (int round = 0; round < kRounds; ++round) {
            const auto start = std::chrono::steady_clock::now();
            rows = mel.compute(audio);
            ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            realTime.push_back(kSeconds / ours.back());
            benchmark::DoNotOptimize(rows.data());
        }
        const benchratio::Spread rtf = benchratio::spreadOf(realTime);
        state.counters["rtf_min"] = rtf.min;
        state.counters["rtf_median"] = rtf.median;
        state.counters["rtf_max"] = rtf.max;

        std::vector<float> numpyFeatures;
        const auto numpy = benchnumpy::run("whisper_mel_reference.py", "bench", audio, kRounds, numpyFeatures);
        if (numpy.size() != ours.size()) {
            benchratio::missingReference(state, "numpy comparison absent (/usr/bin/python3 with python3-numpy not found or failed)");
            break;
        }
        std::vector<double> ratios;
        for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(numpy[i] / ours[i]);
        benchratio::report(state, "numpy_per_ours", benchratio::spreadOf(ratios), kRounds);
        state.counters["numpy_rtf_median"] = kSeconds / benchratio::spreadOf(numpy).median;
        const std::size_t frames = rows.empty() ? 0 : rows.front().size();
        double maxDifference = numpyFeatures.size() == 128 * frames ? 0.0 : INFINITY;
        for (std::size_t i = 0; i < rows.size() && std::isfinite(maxDifference); ++i) {
            for (std::size_t t = 0; t < frames; ++t)
                maxDifference = std::max(maxDifference, std::abs(double(numpyFeatures[i * frames + t]) - rows[i][t]));
        }
        state.counters["max_difference"] = maxDifference;
        state.SetLabel("numpy compared in the same run");
    }
}
BENCHMARK(BM_WhisperMelThirtySecondsAgainstNumpy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace whisper_mel_bench
