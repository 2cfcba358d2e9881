// The streaming log-mel front end on 60 s of audio: real-time factor, against numpy computing
// the same formula on the same samples (tools/nemo_mel_reference.py under Debian's
// /usr/bin/python3, kept running in a child process), in rounds alternating with ours in the
// same run: five computations of ours, then five of numpy's, each side on one thread and
// timed in processor seconds of its own process, the ratio taken per round. numpy_per_ours
// above 1: we are faster. A missing numpy fails the run (scripts/setup-bench installs it).
// Reproduce: build/bench/sonvale_bench --benchmark_filter=NeMoMel

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "NumpyReference.hpp"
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
    for (auto _ : state) {
        sonvale::NeMoMelSpectrogram::FlatResult result;
        // One thread on each side: numpy's matrix routines are held to one, and so are ours.
        if (!benchnumpy::alternateRounds(state, numpy, kSeconds, kRounds, kPerRound, [&] {
                result = mel.computeFlat(audio, 0.0f);
                benchmark::DoNotOptimize(result.mel.data());
            })) {
            return;
        }
        const std::vector<float> numpyFeatures = numpy.lastFeatures();
        double maxDifference = numpyFeatures.size() == result.mel.size() ? 0.0 : INFINITY;
        for (std::size_t i = 0; i < numpyFeatures.size() && i < result.mel.size(); ++i)
            maxDifference = std::max(maxDifference, std::abs(double(numpyFeatures[i]) - result.mel[i]));
        state.counters["max_log_difference"] = maxDifference;
    }
}
BENCHMARK(BM_NeMoMelSixtySecondsAgainstNumpy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace nemo_mel_bench
