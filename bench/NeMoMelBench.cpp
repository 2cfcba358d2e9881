// The streaming log-mel front end on 60 s of audio: real-time factor, against numpy computing
// the same formula on the same samples (tools/nemo_mel_reference.py under Debian's
// /usr/bin/python3, kept running in a child process), in rounds alternating with ours in the
// same run: five computations of ours, then five of numpy's, each side on one thread and
// timed in processor seconds of its own process, the ratio taken per round. numpy_per_ours
// above 1: we are faster. A missing numpy fails the run (scripts/setup-bench installs it).
// Reproduce: build/bench/sonvale_bench --benchmark_filter=NeMoMel

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "NumpyReference.hpp"
#include "Platform/DSP/MatrixThreads.hpp"
#include "RatioRounds.hpp"
#include "Sonvale/ASR/Streaming/NeMoMelSpectrogram.hpp"

// The cases of this file, apart from those of the other files of the benchmark program.
namespace nemo_mel_bench {

constexpr double kSeconds = 60.0;
constexpr int kRounds = 11;
constexpr int kPerRound = 5;  // computations per round on each side: a round outlasts a burst of load

void BM_NeMoMelSixtySecondsAgainstNumpy(benchmark::State& state) {
    const auto audio = benchnumpy::speechLikeAudio(kSeconds, 60);
    sonvale::NeMoMelSpectrogram mel;
    benchnumpy::Reference numpy("nemo_mel_reference.py", audio);
    if (!numpy.running()) {
        benchratio::missingReference(state, "numpy comparison absent (/usr/bin/python3 with python3-numpy not found or failed)");
        return;
    }
    // One thread on each side: numpy's matrix routines are held to one, and so are ours.
    const int threads = dsp::MatrixThreads::count();
    dsp::MatrixThreads::setCount(1);
    for (auto _ : state) {
        std::vector<double> realTime, ratios, numpyRealTime;
        sonvale::NeMoMelSpectrogram::FlatResult result = mel.computeFlat(audio, 0.0f);  // warm-up
        for (int round = 0; round < kRounds; ++round) {
            const auto start = std::chrono::steady_clock::now();
            const double cpuStart = benchratio::processSeconds();
            for (int computation = 0; computation < kPerRound; ++computation) {
                result = mel.computeFlat(audio, 0.0f);
                benchmark::DoNotOptimize(result.mel.data());
            }
            const double ours = (benchratio::processSeconds() - cpuStart) / kPerRound;
            realTime.push_back(kSeconds * kPerRound /
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            const auto theirs = numpy.round(kPerRound);
            if (!theirs) {
                dsp::MatrixThreads::setCount(threads);
                benchratio::missingReference(state, "the numpy reference stopped answering");
                return;
            }
            ratios.push_back(*theirs / ours);
            numpyRealTime.push_back(kSeconds / *theirs);
        }
        const benchratio::Spread rtf = benchratio::spreadOf(realTime);
        state.counters["rtf_min"] = rtf.min;
        state.counters["rtf_median"] = rtf.median;
        state.counters["rtf_max"] = rtf.max;
        benchratio::report(state, "numpy_per_ours", benchratio::spreadOf(ratios), kRounds);
        state.counters["numpy_rtf_median"] = benchratio::spreadOf(numpyRealTime).median;

        const std::vector<float> numpyFeatures = numpy.lastFeatures();
        double maxDifference = numpyFeatures.size() == result.mel.size() ? 0.0 : INFINITY;
        for (std::size_t i = 0; i < numpyFeatures.size() && i < result.mel.size(); ++i)
            maxDifference = std::max(maxDifference, std::abs(double(numpyFeatures[i]) - result.mel[i]));
        state.counters["max_log_difference"] = maxDifference;
        state.SetLabel("numpy in alternating rounds of the same run");
    }
    dsp::MatrixThreads::setCount(threads);
}
BENCHMARK(BM_NeMoMelSixtySecondsAgainstNumpy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace nemo_mel_bench
