// The second recogniser's Whisper-style log-mel front end on 30 s of audio (one full pass of
// the recogniser): real-time factor, against numpy computing the same formula on the same
// samples (tools/whisper_mel_reference.py under Debian's /usr/bin/python3, kept running in a
// child process), in rounds alternating with ours in the same run: five computations of ours,
// then five of numpy's, each side on one thread and timed in processor seconds of its own
// process, the ratio taken per round. numpy_per_ours above 1: we are faster. A missing numpy
// fails the run (scripts/setup-bench installs it).
// Reproduce: build/bench/sonvale_bench --benchmark_filter=WhisperMel

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "NumpyReference.hpp"
#include "RatioRounds.hpp"
#include "Sonvale/ASR/Qwen3/WhisperMelSpectrogram.hpp"

// The cases of this file, apart from those of the other files of the benchmark program.
namespace whisper_mel_bench {

constexpr double kSeconds = 30.0;
constexpr int kRounds = 11;
constexpr int kPerRound = 5;  // computations per round on each side: a round outlasts a burst of load

void BM_WhisperMelThirtySecondsAgainstNumpy(benchmark::State& state) {
    const auto audio = benchnumpy::speechLikeAudio(kSeconds, 30);
    sonvale::WhisperMelSpectrogram mel;
    benchnumpy::Reference numpy("whisper_mel_reference.py", audio);
    if (!numpy.running()) {
        benchratio::missingReference(state, "numpy comparison absent (/usr/bin/python3 with python3-numpy not found or failed)");
        return;
    }
    for (auto _ : state) {
        std::vector<std::vector<float>> rows;
        // One thread on each side: numpy's matrix routines are held to one, and so are ours.
        if (!benchnumpy::alternateRounds(state, numpy, kSeconds, kRounds, kPerRound, [&] {
                rows = mel.compute(audio);
                benchmark::DoNotOptimize(rows.data());
            })) {
            return;
        }
        const std::vector<float> numpyFeatures = numpy.lastFeatures();
        const std::size_t frames = rows.empty() ? 0 : rows.front().size();
        double maxDifference = numpyFeatures.size() == 128 * frames ? 0.0 : INFINITY;
        for (std::size_t i = 0; i < rows.size() && std::isfinite(maxDifference); ++i) {
            for (std::size_t t = 0; t < frames; ++t)
                maxDifference = std::max(maxDifference, std::abs(double(numpyFeatures[i * frames + t]) - rows[i][t]));
        }
        state.counters["max_difference"] = maxDifference;
    }
}
BENCHMARK(BM_WhisperMelThirtySecondsAgainstNumpy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace whisper_mel_bench
