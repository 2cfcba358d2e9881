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
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "Sonvale/ASR/Streaming/NeMoMelSpectrogram.hpp"

namespace {

namespace fs = std::filesystem;
constexpr double kSeconds = 60.0;
constexpr int kRounds = 11;

std::vector<float> speechLikeAudio() {
    std::mt19937 rng(60);
    std::normal_distribution<float> noise(0.0f, 0.03f);
    std::vector<float> x(static_cast<std::size_t>(kSeconds * 16000));
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = 0.2f * std::sin(0.0172f * static_cast<float>(i)) * std::sin(1.3f * static_cast<float>(i)) + noise(rng);
    return x;
}

struct Spread {
    double min, median, max;
};
Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// Seconds per round of the numpy implementation, and its last features; empty when absent.
std::vector<double> runNumpy(const std::vector<float>& audio, std::vector<float>& features) {
    const fs::path script = fs::path(SONVALE_TOOLS_DIR) / "nemo_mel_reference.py";
    if (!fs::exists("/usr/bin/python3") || !fs::exists(script)) return {};
    const fs::path folder = fs::temp_directory_path() / ("sonvale-mel-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path input = folder / "in.f32", output = folder / "out.f32";
    std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(audio.data()),
                                                 static_cast<std::streamsize>(audio.size() * sizeof(float)));
    const std::string command = "OPENBLAS_NUM_THREADS=1 /usr/bin/python3 '" + script.string() + "' '" + input.string() +
                                "' '" + output.string() + "' " + std::to_string(kRounds) + " 2>/dev/null";
    std::vector<double> times;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char line[4096] = {};
        if (std::fgets(line, sizeof line, pipe)) {
            std::istringstream words(line);
            for (double t; words >> t;) times.push_back(t);
        }
        if (::pclose(pipe) != 0) times.clear();
    }
    if (!times.empty()) {
        features.resize(fs::file_size(output) / sizeof(float));
        std::ifstream(output, std::ios::binary).read(reinterpret_cast<char*>(features.data()),
                                                     static_cast<std::streamsize>(features.size() * sizeof(float)));
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return times;
}

void BM_NeMoMelSixtySecondsAgainstNumpy(benchmark::State& state) {
    const auto audio = speechLikeAudio();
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
        const Spread rtf = spread([&] {
            std::vector<double> v;
            for (double t : ours) v.push_back(kSeconds / t);
            return v;
        }());
        state.counters["rtf_min"] = rtf.min;
        state.counters["rtf_median"] = rtf.median;
        state.counters["rtf_max"] = rtf.max;

        std::vector<float> numpyFeatures;
        const auto numpy = runNumpy(audio, numpyFeatures);
        if (numpy.size() != ours.size()) {
            state.SetLabel("numpy comparison absent (/usr/bin/python3 with python3-numpy not found or failed)");
            continue;
        }
        std::vector<double> ratios;
        for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(numpy[i] / ours[i]);
        const Spread ratio = spread(ratios);
        state.counters["numpy_per_ours_min"] = ratio.min;  // above 1: we are faster
        state.counters["numpy_per_ours_median"] = ratio.median;
        state.counters["numpy_per_ours_max"] = ratio.max;
        state.counters["numpy_rtf_median"] = kSeconds / spread(numpy).median;
        double maxDifference = numpyFeatures.size() == result.mel.size() ? 0.0 : INFINITY;
        for (std::size_t i = 0; i < numpyFeatures.size() && i < result.mel.size(); ++i)
            maxDifference = std::max(maxDifference, std::abs(double(numpyFeatures[i]) - result.mel[i]));
        state.counters["max_log_difference"] = maxDifference;
        state.SetLabel("numpy compared in the same run");
    }
}
BENCHMARK(BM_NeMoMelSixtySecondsAgainstNumpy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
