#pragma once
// Front-end benchmarks time a numpy implementation of the same formula in the same run,
// round for round: a script in tools/ runs under Debian's /usr/bin/python3 as a child process
// kept for the benchmark (one thread for numpy's matrix routines), holding the samples in
// memory; each round asked of it is a few computations of its features, answered with the
// processor seconds per computation, so its rounds alternate with ours. An absent interpreter, numpy
// or script gives no reference (running() false).

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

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

}  // namespace benchnumpy
