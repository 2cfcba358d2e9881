// The streaming log-mel front end on 60 s of audio: real-time factor, against numpy computing
// the same formula on the same samples in the same run (tools/nemo_mel_reference.py under
// Debian's /usr/bin/python3; reported as absent when it or numpy is missing).
// Reproduce on one core: OPENBLAS_NUM_THREADS=1 taskset -c 0 build/bench/sonvale_bench --benchmark_filter=NeMoMel

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "RatioRounds.hpp"
#include "NumpyReference.hpp"
#include "Sonvale/ASR/Streaming/NeMoMelSpectrogram.hpp"

// The cases of this file, apart from those of the other files of the benchmark program.
namespace nemo_mel_bench {

constexpr double kSeconds = 60.0;
constexpr int kRounds = 11;

void BM_NeMoMelSixtySecondsAgainstNumpy(benchmark::State& state) {
    const auto audio = benchnumpy::speechLikeAudio(kSeconds, 60);
    sonvale::NeMoMelSpectrogram mel;
    for (auto _ : state) {
        std::vector<double> ours;
        sonvale::NeMoMelSpectrogram::FlatResult result;
        for (int round = 0; round < kRounds; ++round) {
            const auto start = std::chrono::steady_clock::now();
            result = mel.computeFlat(audio, 0.0f);
            ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            benchmark::DoNotOptimize(result.mel.data());
        }
        const benchratio::Spread rtf = benchratio::spreadOf([&] {
            std::vector<double> v;
            for (double t : ours) v.push_back(kSeconds / t);
            return v;
        }());
        state.counters["rtf_min"] = rtf.min;
        state.counters["rtf_median"] = rtf.median;
        state.counters["rtf_max"] = rtf.max;

        std::vector<float> numpyFeatures;
        const auto numpy = benchnumpy::run("nemo_mel_reference.py", "", audio, kRounds, numpyFeatures);
        if (numpy.size() != ours.size()) {
            benchratio::missingReference(state, "numpy comparison absent (/usr/bin/python3 with python3-numpy not found or failed)");
            break;
        }
        std::vector<double> ratios;
        for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(numpy[i] / ours[i]);
        const benchratio::Spread ratio = benchratio::spreadOf(ratios);
        state.counters["numpy_per_ours_min"] = ratio.min;  // above 1: we are faster
        state.counters["numpy_per_ours_median"] = ratio.median;
        state.counters["numpy_per_ours_max"] = ratio.max;
        state.counters["numpy_rtf_median"] = kSeconds / benchratio::spreadOf(numpy).median;
        double maxDifference = numpyFeatures.size() == result.mel.size() ? 0.0 : INFINITY;
        for (std::size_t i = 0; i < numpyFeatures.size() && i < result.mel.size(); ++i)
            maxDifference = std::max(maxDifference, std::abs(double(numpyFeatures[i]) - result.mel[i]));
        state.counters["max_log_difference"] = maxDifference;
        state.SetLabel("numpy compared in the same run");
    }
}
BENCHMARK(BM_NeMoMelSixtySecondsAgainstNumpy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace nemo_mel_bench
