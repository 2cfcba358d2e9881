// Audio entry points: converting files to 16 kHz mono (against sox doing the same in the same
// run) and turning long files into disk-backed sample sources in flat memory.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "ProcessMemory.hpp"
#include "RatioRounds.hpp"
#include "Platform/Audio/AudioFile.hpp"
#include "Sonvale/Shared/Audio/AudioConverter.hpp"
#include "Sonvale/Shared/Audio/StreamingAudioSourceFactory.hpp"

extern char** environ;

// The cases of this file, apart from those of the other files of the benchmark program.
namespace audio_conversion_bench {

namespace fs = std::filesystem;

// One scratch folder for the whole run, removed when the program ends. The path is never
// destroyed, so the exit handler can still read it.
const fs::path& benchFolder() {
    static const fs::path* folder = [] {
        std::string base = (fs::temp_directory_path() / "sonvale-audio-bench-XXXXXX").string();
        if (!mkdtemp(base.data())) std::abort();
        return new fs::path(base);
    }();
    static const bool removedAtExit = [] {
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(*folder, ignored);
        });
        return true;
    }();
    (void)removedAtExit;
    return *folder;
}

// A 16-bit WAV of `seconds` of two tones (one per channel), written once per shape.
fs::path fixture(double rate, uint32_t channels, int64_t seconds) {
    static std::map<std::string, fs::path> made;
    const std::string name = std::to_string(int(rate)) + "x" + std::to_string(channels) + "-" + std::to_string(seconds) + "s.wav";
    if (auto it = made.find(name); it != made.end()) return it->second;
    const fs::path path = benchFolder() / name;
    auto file = avf::AudioFile::createForWriting(path, {avf::AudioFileType::wav, rate, channels, avf::CommonFormat::pcmFormatInt16});
    const uint32_t block = 65536;
    auto buffer = avf::PCMBuffer::make(*avf::AudioFormat::standard(rate, channels), block);
    const int64_t total = int64_t(rate) * seconds;
    for (int64_t at = 0; at < total; at += block) {
        const uint32_t n = uint32_t(std::min<int64_t>(block, total - at));
        for (uint32_t c = 0; c < channels; ++c)
            for (uint32_t i = 0; i < n; ++i)
                buffer->floatChannelData()[c][i] =
                    0.4f * float(std::sin(2 * std::numbers::pi * (440.0 + 110.0 * c) * double(at + i) / rate));
        buffer->setFrameLength(n);
        file.write(*buffer);
    }
    file.close();
    made[name] = path;
    return path;
}

// A program run to its end: wall seconds (negative when it failed) and its peak resident
// memory in bytes, as the kernel accounted the finished program. It is started through
// sonvale_peak_memory: a child forked by this (large) process would start its peak from ours.
struct ProcessRun {
    double seconds = -1;
    int64_t peakBytes = 0;
};

ProcessRun runProcess(const std::vector<std::string>& arguments) {
    const fs::path peakFile = benchFolder() / "peak-kB";
    std::vector<std::string> wrapped = {SONVALE_PEAK_MEMORY, peakFile.string()};
    wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (const auto& a : wrapped) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ifstream peak(peakFile);
    int64_t kilobytes = -1;
    if (!(peak >> kilobytes) || kilobytes < 0) return {};
    return {seconds, kilobytes * 1024};
}

// Runs a program and returns its wall time in seconds, or a negative value when it failed.
double runProgram(const std::vector<std::string>& arguments) { return runProcess(arguments).seconds; }

// 60 s at 48 kHz stereo or 44.1 kHz mono to 16 kHz mono: our converter (whole file read into
// memory, as AudioConverter does) against `sox` converting the same file to raw floats.
void BM_ConvertFileAgainstSox(benchmark::State& state) {
    const double rate = double(state.range(0));
    const auto channels = uint32_t(state.range(1));
    const int64_t seconds = 60;
    const fs::path input = fixture(rate, channels, seconds);
    const fs::path soxOutput = benchFolder() / "sox-out.raw";
    const int64_t inputFrames = int64_t(rate) * seconds;
    const double expected = double(inputFrames) * 16000.0 / rate;

    sonvale::AudioConverter converter;
    double ours = 0, sox = 0;
    size_t ourLength = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto samples = converter.resampleAudioFile(input);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(samples.data());
        ourLength = samples.size();
        ours += elapsed;
        state.SetIterationTime(elapsed);

        const double soxTime = runProgram({"sox", "-q", input.string(), "-r", "16000", "-c", "1", "-e", "floating-point",
                                           "-b", "32", "-t", "raw", soxOutput.string()});
        if (soxTime < 0) {
            benchratio::missingReference(state, "sox is missing or failed (scripts/setup-bench)");
            return;
        }
        sox += soxTime;
    }
    const double soxLength = double(fs::file_size(soxOutput)) / 4;
    if (std::abs(double(ourLength) - expected) > 1) state.SkipWithError("output length does not follow the rate ratio");
    const double n = double(state.iterations());
    state.SetItemsProcessed(int64_t(state.iterations()) * inputFrames * channels);
    state.counters["out_samples"] = double(ourLength);
    state.counters["expected"] = expected;
    state.counters["sox_out_samples"] = soxLength;
    state.counters["ours_s"] = ours / n;
    state.counters["sox_s"] = sox / n;
    state.counters["sox_per_ours"] = sox / ours;  // above 1: we are faster
    state.counters["sox_samples_per_s"] = double(inputFrames * channels) * n / sox;
}
BENCHMARK(BM_ConvertFileAgainstSox)
    ->Args({48000, 2})
    ->Args({44100, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// Smallest, middle and largest of a set of figures.
// The whole-process comparison: `sox in.wav -r 16000 -c 1 out.raw` against a program of ours
// that does the same through AudioConverter (start-up, reading, conversion and writing the
// raw floats), run in turn for 11 rounds on the same file. sox_per_ours above 1: we are
// faster; peak memory of each as the kernel accounted it. The last argument makes the file
// 10 times longer, to show that our peak does not grow with the input beyond the result.
void BM_ConvertFileProcessAgainstSox(benchmark::State& state) {
    const double rate = double(state.range(0));
    const auto channels = uint32_t(state.range(1));
    const int64_t seconds = state.range(2);
    const fs::path input = fixture(rate, channels, seconds);
    const fs::path soxOutput = benchFolder() / "sox-process.raw";
    const fs::path ourOutput = benchFolder() / "ours-process.raw";
    constexpr int rounds = 11;
    std::vector<double> ratios, ours, sox, ourPeaks, soxPeaks;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            const ProcessRun our = runProcess({SONVALE_CONVERT_FILE, input.string(), ourOutput.string()});
            const ProcessRun theirs = runProcess({"sox", "-q", input.string(), "-r", "16000", "-c", "1", "-e",
                                                  "floating-point", "-b", "32", "-t", "raw", soxOutput.string()});
            if (our.seconds < 0 || theirs.seconds < 0) {
                benchratio::missingReference(state, "sox or the conversion program is missing or failed (scripts/setup-bench)");
                return;
            }
            ratios.push_back(theirs.seconds / our.seconds);
            ours.push_back(our.seconds);
            sox.push_back(theirs.seconds);
            ourPeaks.push_back(double(our.peakBytes) / 1e6);
            soxPeaks.push_back(double(theirs.peakBytes) / 1e6);
        }
        state.SetIterationTime(benchratio::spreadOf(ours).median);
    }
    if (fs::file_size(ourOutput) != fs::file_size(soxOutput)) state.SkipWithError("the outputs differ in length");
    const benchratio::Spread ratio = benchratio::spreadOf(ratios);
    state.counters["sox_per_ours_min"] = ratio.min;
    state.counters["sox_per_ours_median"] = ratio.median;
    state.counters["sox_per_ours_max"] = ratio.max;
    state.counters["ours_s_median"] = benchratio::spreadOf(ours).median;
    state.counters["sox_s_median"] = benchratio::spreadOf(sox).median;
    state.counters["ours_peak_MB"] = benchratio::spreadOf(ourPeaks).median;
    state.counters["sox_peak_MB"] = benchratio::spreadOf(soxPeaks).median;
}
BENCHMARK(BM_ConvertFileProcessAgainstSox)
    ->Args({48000, 2, 60})
    ->Args({44100, 1, 60})
    ->Args({48000, 2, 600})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The converter alone on audio already in memory (no file reading).
void BM_ResampleBuffer(benchmark::State& state) {
    const double rate = double(state.range(0));
    const auto channels = uint32_t(state.range(1));
    auto file = avf::AudioFile::openForReading(fixture(rate, channels, 60));
    auto buffer = avf::PCMBuffer::make(file.processingFormat(), uint32_t(file.length()));
    file.read(*buffer);
    sonvale::AudioConverter converter;
    size_t length = 0;
    for (auto _ : state) {
        const auto samples = converter.resampleBuffer(*buffer);
        benchmark::DoNotOptimize(samples.data());
        length = samples.size();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(buffer->frameLength()) * channels);
    state.counters["out_samples"] = double(length);
}
BENCHMARK(BM_ResampleBuffer)->Args({48000, 2})->Args({44100, 1})->Unit(benchmark::kMillisecond);

// A long 44.1 kHz stereo file to a disk-backed 16 kHz source: peak memory must not grow with
// the length, and the time should be close to writing the output bytes to disk.
void BM_DiskBackedSource(benchmark::State& state) {
    const int64_t minutes = state.range(0);
    const fs::path input = fixture(44100, 2, minutes * 60);
    sonvale::StreamingAudioSourceFactory factory;
    int64_t peakGrowth = 0, peak = 0, samples = 0;
    double seconds = 0;
    for (auto _ : state) {
        processmemory::resetPeakResidentMemory();
        const int64_t before = processmemory::residentBytes();
        auto made = factory.makeDiskBackedSource(input, 16000);
        peak = processmemory::peakResidentBytes();
        peakGrowth = std::max(peakGrowth, peak - before);
        samples = made.source.sampleCount();
        seconds += made.loadDuration;
        state.SetIterationTime(made.loadDuration);
        made.source.cleanup();
    }
    const double bytes = double(samples) * 4;
    state.counters["out_MB"] = bytes / 1e6;
    state.counters["MB_per_s"] = bytes * double(state.iterations()) / seconds / 1e6;
    state.counters["peak_rss_MB"] = double(peak) / 1e6;
    state.counters["peak_growth_MB"] = double(peakGrowth) / 1e6;
    state.SetItemsProcessed(int64_t(state.iterations()) * minutes * 60 * 44100);
}
BENCHMARK(BM_DiskBackedSource)->Arg(1)->Arg(10)->Arg(60)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// The disk's own speed for the same job: writing the bytes of a one-hour 16 kHz float file in
// pieces of the converter's size, then synchronising.
void BM_DiskWriteReference(benchmark::State& state) {
    const int64_t bytes = int64_t(16000) * 3600 * 4;
    const std::vector<char> piece(5945 * 4, 1);
    const fs::path path = benchFolder() / "reference.raw";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (int64_t written = 0; written < bytes; written += int64_t(piece.size()))
            if (::write(descriptor, piece.data(), piece.size()) < 0) state.SkipWithError("write failed");
        ::fsync(descriptor);
        ::close(descriptor);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        fs::remove(path);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
    state.counters["out_MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_DiskWriteReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace audio_conversion_bench
