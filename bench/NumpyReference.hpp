#pragma once
// Front-end benchmarks time a numpy implementation of the same formula in the same run: a
// script in tools/ run under Debian's /usr/bin/python3 reads raw float32 samples, computes
// its features `rounds` times, writes the last result as raw float32 and prints the seconds
// of each round on one line. An absent interpreter, numpy or script gives no times.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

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

/// Seconds per round of `tools/<script> <arguments...> INPUT OUTPUT ROUNDS`, and its features
/// in `features`; empty when the reference could not run.
inline std::vector<double> run(const std::string& script, const std::string& arguments, const std::vector<float>& audio,
                               int rounds, std::vector<float>& features) {
    namespace fs = std::filesystem;
    const fs::path path = fs::path(SONVALE_TOOLS_DIR) / script;
    if (!fs::exists("/usr/bin/python3") || !fs::exists(path)) return {};
    const fs::path folder = fs::temp_directory_path() / ("sonvale-numpy-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path input = folder / "in.f32", output = folder / "out.f32";
    std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(audio.data()),
                                                 static_cast<std::streamsize>(audio.size() * sizeof(float)));
    const std::string command = "OPENBLAS_NUM_THREADS=1 /usr/bin/python3 '" + path.string() + "' " + arguments + " '" +
                                input.string() + "' '" + output.string() + "' " + std::to_string(rounds) +
                                " 2>/dev/null";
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
        std::ifstream(output, std::ios::binary)
            .read(reinterpret_cast<char*>(features.data()), static_cast<std::streamsize>(features.size() * sizeof(float)));
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return times;
}

}  // namespace benchnumpy
