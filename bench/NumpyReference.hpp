#pragma once
// Front-end benchmarks time a numpy implementation of the same formula in the same run,
// round for round: a script in tools/ runs under Debian's /usr/bin/python3 as a child process
// kept for the benchmark (one thread for numpy's matrix routines), holding the samples in
// memory; each round asked of it is a few computations of its features, answered with the
// processor seconds per computation, so its rounds alternate with ours. An absent interpreter, numpy
// or script gives no reference (running() false).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "Platform/DSP/MatrixThreads.hpp"
#include "RatioRounds.hpp"
#include "ReferenceProcess.hpp"

namespace benchnumpy {

/// Seeded test audio at 16 kHz: a modulated tone with noise, busy in every band.
inline std::vector<float> speechLikeAudio(double seconds, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.03f);
    std::vector<float> x(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = 0.2f * std::sin(0.0172f * static_cast<float>(i)) * std::sin(1.3f * static_cast<float>(i)) + noise(rng);
    return x;
}

/// `tools/<script> serve INPUT` on `audio`, running until the object goes.
class Reference {
public:
    Reference(const std::string& script, const std::vector<float>& audio)
        : folder_(std::filesystem::temp_directory_path() / ("sonvale-numpy-bench-" + std::to_string(::getpid()))) {
        namespace fs = std::filesystem;
        const fs::path path = fs::path(SONVALE_TOOLS_DIR) / script;
        if (!fs::exists("/usr/bin/python3") || !fs::exists(path)) return;
        fs::create_directories(folder_);
        const fs::path input = folder_ / "in.f32";
        std::ofstream(input, std::ios::binary)
            .write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size() * sizeof(float)));
        process_.emplace(std::vector<std::string>{"/usr/bin/env", "OPENBLAS_NUM_THREADS=1", "/usr/bin/python3",
                                                  path.string(), "serve", input.string()});
        ready_ = process_->running() && process_->waitFor("ready");
    }
    ~Reference() {
        process_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;

    bool running() const { return ready_ && process_ && process_->running(); }

    /// Processor seconds per computation over `computations` of them; nothing when the
    /// reference failed.
    std::optional<double> round(int computations) {
        if (!running()) return std::nullopt;
        auto seconds = process_->askNumber("round " + std::to_string(computations));
        if (!seconds || *seconds <= 0) return std::nullopt;
        return seconds;
    }

    /// The features of its last round (raw float32 as the script lays them out); empty when
    /// the reference failed.
    std::vector<float> lastFeatures() {
        if (!running()) return {};
        const std::filesystem::path output = folder_ / "out.f32";
        const auto answer = process_->ask("write " + output.string());
        if (!answer || *answer != "written") return {};
        std::vector<float> features(std::filesystem::file_size(output) / sizeof(float));
        std::ifstream(output, std::ios::binary)
            .read(reinterpret_cast<char*>(features.data()), static_cast<std::streamsize>(features.size() * sizeof(float)));
        return features;
    }

private:
    std::filesystem::path folder_;
    std::optional<benchref::ReferenceProcess> process_;
    bool ready_ = false;
};

/// Rounds alternating `perRound` computations of ours (`compute`, once first to warm up) with as
/// many of the reference's, each side on one matrix thread and timed in processor seconds of its
/// own process; reports our real-time factor (rtf_min, rtf_median, rtf_max), the ratio per round
/// (numpy_per_ours: above 1, we are faster) and numpy's median real-time factor. False, with the
/// run failed as a missing reference, when the reference stopped answering.
template <typename Compute>
bool alternateRounds(benchmark::State& state, Reference& numpy, double seconds, int rounds, int perRound,
                     Compute&& compute) {
    const int threads = dsp::MatrixThreads::count();
    dsp::MatrixThreads::setCount(1);
    compute();
    std::vector<double> realTime, ratios, numpyRealTime;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = benchratio::processSeconds();
        for (int computation = 0; computation < perRound; ++computation) compute();
        const double ours = (benchratio::processSeconds() - cpuStart) / perRound;
        realTime.push_back(seconds * perRound /
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        const auto theirs = numpy.round(perRound);
        if (!theirs) {
            dsp::MatrixThreads::setCount(threads);
            benchratio::missingReference(state, "the numpy reference stopped answering");
            return false;
        }
        ratios.push_back(*theirs / ours);
        numpyRealTime.push_back(seconds / *theirs);
    }
    dsp::MatrixThreads::setCount(threads);
    const benchratio::Spread rtf = benchratio::spreadOf(realTime);
    state.counters["rtf_min"] = rtf.min;
    state.counters["rtf_median"] = rtf.median;
    state.counters["rtf_max"] = rtf.max;
    benchratio::report(state, "numpy_per_ours", benchratio::spreadOf(ratios), rounds);
    state.counters["numpy_rtf_median"] = benchratio::spreadOf(numpyRealTime).median;
    state.SetLabel("numpy in alternating rounds of the same run");
    return true;
}

}  // namespace benchnumpy
