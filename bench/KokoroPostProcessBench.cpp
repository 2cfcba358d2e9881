// The Kokoro back end after the model: chunk audio joined with crossfades, peak-normalised,
// de-essed (the 80 Hz high-pass and the -3 dB shelf at 6 kHz, on the whole and on every chunk)
// and written as a WAV file, against `sox in.wav out.wav highpass 80 treble -3 6000 norm`
// doing the like filtering and normalisation on the same 24 kHz audio in the same run. Both
// sides are timed by the wall clock (sox is a process of its own), round after round;
// ours_per_sox below 1: ours is faster. Figures per second of audio are counters too.
//
//   build/bench/sonvale_bench --benchmark_filter=KokoroPostProcess

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>
#include <numbers>
#include <string>
#include <vector>

#include "RatioRounds.hpp"
#include "Sonvale/Shared/Audio/AudioWAV.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Synthesis/KokoroAudioAssembly.hpp"

// The cases of this file, apart from those of the other files of the benchmark program.
namespace kokoro_post_process_bench {

namespace fs = std::filesystem;
namespace synth = sonvale::KokoroSynthesizer;

constexpr int sampleRate = 24000;
constexpr int chunkSeconds = 4;

// Speech-like chunks: a few voiced harmonics and some hiss, each chunk at its own pitch.
std::vector<std::vector<float>> makeChunks(int seconds) {
    std::vector<std::vector<float>> chunks;
    unsigned noise = 12345;
    for (int c = 0; c < seconds / chunkSeconds; ++c) {
        std::vector<float> chunk(static_cast<std::size_t>(chunkSeconds * sampleRate));
        const double pitch = 110.0 + 15.0 * c;
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            const double t = static_cast<double>(i) / sampleRate;
            double value = 0;
            for (int h = 1; h <= 4; ++h) value += std::sin(2 * std::numbers::pi * pitch * h * t) / h;
            noise = noise * 1664525u + 1013904223u;
            value += 0.05 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5);
            chunk[i] = static_cast<float>(0.2 * value);
        }
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

double wallSeconds(const std::function<bool()>& body) {
    const auto start = std::chrono::steady_clock::now();
    if (!body()) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_KokoroPostProcessAgainstSox(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0));
    const auto chunks = makeChunks(seconds);
    const fs::path folder = fs::temp_directory_path() / ("sonvale-kokoro-post-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path input = folder / "in.wav";
    const fs::path soxOutput = folder / "sox-out.wav";
    const fs::path ourOutput = folder / "ours.wav";
    {
        std::vector<float> joined;
        for (const auto& chunk : chunks) synth::appendChunkAudio(joined, chunk, 0);
        writeFile(input, sonvale::AudioWAV::data(joined, sampleRate));
    }
    const std::string sox = "sox -V1 " + input.string() + " " + soxOutput.string() + " highpass 80 treble -3 6000 norm";

    auto ours = [&] {
        std::vector<float> joined;
        std::vector<std::vector<float>> chunkSamples = chunks;
        for (const auto& chunk : chunkSamples) synth::appendChunkAudio(joined, chunk, 0);
        synth::normalizePeak(joined, chunkSamples);
        synth::deEss(joined, chunkSamples);
        writeFile(ourOutput, sonvale::AudioWAV::data(joined, sampleRate));
        return true;
    };
    auto theirs = [&] { return std::system(sox.c_str()) == 0; };

    std::vector<double> ratios, ourTimes, soxTimes;
    for (auto _ : state) {
        ratios.clear();
        ourTimes.clear();
        soxTimes.clear();
        wallSeconds(ours);  // warm caches and allocators first
        if (wallSeconds(theirs) < 0) {
            benchratio::missingReference(state, "sox is missing or failed (scripts/setup-bench)");
            break;
        }
        for (int round = 0; round < 11; ++round) {
            const double soxTime = wallSeconds(theirs);
            const double ourTime = wallSeconds(ours);
            ratios.push_back(ourTime / soxTime);
            ourTimes.push_back(ourTime);
            soxTimes.push_back(soxTime);
        }
    }
    if (!ratios.empty()) {
        benchratio::report(state, "ours_per_sox", benchratio::spreadOf(ratios), 11);
        state.counters["ours_ms_per_audio_s"] = 1000 * benchratio::spreadOf(ourTimes).median / seconds;
        state.counters["sox_ms_per_audio_s"] = 1000 * benchratio::spreadOf(soxTimes).median / seconds;
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}
BENCHMARK(BM_KokoroPostProcessAgainstSox)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace kokoro_post_process_bench
