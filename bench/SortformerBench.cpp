// The streaming diarizer's own cost: processSamples over 10 minutes of audio in half-second
// pieces, and in one piece (a recording handed over at once buffers all its chunks), with a
// model that costs next to nothing (constant outputs), so what is measured is the mel front
// end, the copies, the state update and the timeline. Reported as audio seconds per CPU
// second, and as a ratio against the mel front end alone on the same pieces in the same run
// (the part of the work no diarizer can avoid).
// A third case reports the memory that a recording handed over in one piece takes while it
// becomes mel frames and is diarized, as a ratio against the mel front end alone turning the
// same recording into its frames (which the diarizer must hold until it has processed them).
// Reproduce on one core: taskset -c 0 build/bench/sonvale_bench --benchmark_filter=Sortformer

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include "Platform/ML/ModelBundle.hpp"
#include "Platform/ML/PredictionContext.hpp"
#include "Platform/ML/ProgramRegistry.hpp"
#include "ProcessMemory.hpp"
#include "RatioRounds.hpp"
#include "Sonvale/ASR/Streaming/NeMoMelSpectrogram.hpp"
#include "Sonvale/Diarizer/Sortformer/SortformerDiarizer.hpp"

// The cases of this file, apart from those of the other files of the benchmark program.
namespace sortformer_bench {

namespace fs = std::filesystem;
using sonvale::SortformerConfig;

constexpr double kSeconds = 600.0;
constexpr std::int64_t kHalfSecond = 8000;
constexpr std::int64_t kWhole = static_cast<std::int64_t>(kSeconds * 16000);
constexpr int kRounds = 7;
constexpr const char* kProgram = "bench.sortformer.constant";

std::vector<float> speechLikeAudio() {
    std::mt19937 rng(34);
    std::normal_distribution<float> noise(0.0f, 0.03f);
    std::vector<float> x(static_cast<std::size_t>(kSeconds * 16000));
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = 0.2f * std::sin(0.0172f * static_cast<float>(i)) * std::sin(1.3f * static_cast<float>(i)) + noise(rng);
    return x;
}

// Outputs of the right sizes and nothing else: zero predictions, zero embeddings.
void constantModel(ml::PredictionContext& context) {
    constexpr std::int64_t n = SortformerConfig::numSpeakers;
    constexpr std::int64_t D = SortformerConfig::preEncoderDims;
    const std::int64_t frames = context.inputArray("chunk_lengths").int32Value(0) / SortformerConfig::subsamplingFactor;
    const std::int64_t rows = context.inputArray("spkcache_lengths").int32Value(0) +
                              context.inputArray("fifo_lengths").int32Value(0) + frames;
    context.outputArray("speaker_preds", {1, rows, n}, ml::MultiArrayDataType::float32);
    context.outputArray("chunk_pre_encoder_embs_out", {1, frames, D}, ml::MultiArrayDataType::float32);
    auto lengths = context.outputArray("chunk_pre_encoder_lengths_out", {1}, ml::MultiArrayDataType::int32);
    lengths.data<std::int32_t>()[0] = static_cast<std::int32_t>(frames);
}

fs::path writeConstantBundle(const fs::path& folder, const SortformerConfig& config) {
    using ml::FeatureDescription;
    const auto i32 = ml::MultiArrayDataType::int32;
    const auto description = ml::ModelDescription::make(
        {FeatureDescription::multiArray("chunk", {1, config.chunkMelFrames(), config.melFeatures}),
         FeatureDescription::multiArray("chunk_lengths", {1}, i32),
         FeatureDescription::multiArray("spkcache", {1, config.spkcacheLen, config.preEncoderDims}),
         FeatureDescription::multiArray("spkcache_lengths", {1}, i32),
         FeatureDescription::multiArray("fifo", {1, config.fifoLen, config.preEncoderDims}),
         FeatureDescription::multiArray("fifo_lengths", {1}, i32)},
        {FeatureDescription::multiArray("speaker_preds", {1, 1, 4}),
         FeatureDescription::multiArray("chunk_pre_encoder_embs_out", {1, 1, 512}),
         FeatureDescription::multiArray("chunk_pre_encoder_lengths_out", {1}, i32)});
    return ml::writeModelBundle(folder / "SortformerV2.mlmodelc", ml::ModelBundleContents{kProgram, description, "{}"});
}

void BM_SortformerProcessSamples(benchmark::State& state) {
    const SortformerConfig& config = SortformerConfig::defaultConfig();
    const fs::path folder = fs::temp_directory_path() / ("sonvale-sortformer-bench-" + std::to_string(::getpid()));
    ml::ProgramRegistry::shared().registerProgram(kProgram, constantModel);
    const fs::path bundle = writeConstantBundle(folder, config);
    const auto audio = speechLikeAudio();
    const auto pieceSamples = static_cast<std::size_t>(state.range(0));

    sonvale::SortformerDiarizer diarizer(config);
    diarizer.initialize(sonvale::SortformerModels(config, ml::Model::load(bundle), 0));
    sonvale::NeMoMelSpectrogram mel;

    std::int64_t frames = 0;
    auto runDiarizer = [&] {
        diarizer.reset();
        for (std::size_t at = 0; at < audio.size(); at += pieceSamples) {
            const std::size_t count = std::min(pieceSamples, audio.size() - at);
            if (auto result = diarizer.processSamples(std::span<const float>(audio.data() + at, count))) {
                frames += result->frameCount;
            }
        }
    };
    auto runMel = [&] {
        float last = 0;
        std::vector<float> piece;
        for (std::size_t at = 0; at < audio.size(); at += pieceSamples) {
            piece.assign(audio.begin() + static_cast<std::ptrdiff_t>(at),
                         audio.begin() + static_cast<std::ptrdiff_t>(std::min(at + pieceSamples, audio.size())));
            auto features = mel.computeFlatTransposed(piece, last);
            benchmark::DoNotOptimize(features.mel.data());
            last = piece.back();
        }
    };

    std::vector<double> ratios;
    std::vector<double> realTime;
    for (auto _ : state) {
        ratios.clear();
        realTime.clear();
        for (int round = 0; round < kRounds; ++round) {
            const double start = benchratio::threadSeconds();
            runDiarizer();
            const double diarizerSeconds = benchratio::threadSeconds() - start;
            const double melStart = benchratio::threadSeconds();
            runMel();
            const double melSeconds = benchratio::threadSeconds() - melStart;
            ratios.push_back(diarizerSeconds / melSeconds);
            realTime.push_back(kSeconds / diarizerSeconds);
        }
    }
    benchmark::DoNotOptimize(frames);
    benchratio::report(state, "diarizer_per_mel_alone", benchratio::spreadOf(ratios), kRounds);
    benchratio::report(state, "audio_seconds_per_second", benchratio::spreadOf(realTime), kRounds);
    ml::ProgramRegistry::shared().unregisterProgram(kProgram);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}
BENCHMARK(BM_SortformerProcessSamples)->Arg(kHalfSecond)->Arg(kWhole)->Iterations(1)->Unit(benchmark::kMillisecond);

// Peak resident growth while 10 minutes of audio, handed over at once, are added and
// processed, against the growth of the mel front end alone computing the same recording's
// frames in one piece, rounds alternating. The front end's output and spectra and the buffered
// mel frames are most of the diarizer's; the samples are read where they are buffered, not
// copied into one more input, so the ratio stays near one unless a copy creeps in.
void BM_SortformerOnePieceMemory(benchmark::State& state) {
    const SortformerConfig& config = SortformerConfig::defaultConfig();
    const fs::path folder = fs::temp_directory_path() / ("sonvale-sortformer-memory-" + std::to_string(::getpid()));
    ml::ProgramRegistry::shared().registerProgram(kProgram, constantModel);
    const fs::path bundle = writeConstantBundle(folder, config);
    const auto audio = speechLikeAudio();
    const double audioBytes = static_cast<double>(audio.size() * sizeof(float));

    std::vector<double> growth, melGrowth, ratios;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            {
                sonvale::SortformerDiarizer diarizer(config);
                diarizer.initialize(sonvale::SortformerModels(config, ml::Model::load(bundle), 0));
                processmemory::resetPeakResidentMemory();
                const std::int64_t before = processmemory::residentBytes();
                diarizer.addAudio(audio);
                benchmark::DoNotOptimize(diarizer.process());
                growth.push_back(static_cast<double>(processmemory::peakResidentBytes() - before));
            }
            {
                sonvale::NeMoMelSpectrogram mel;
                processmemory::resetPeakResidentMemory();
                const std::int64_t before = processmemory::residentBytes();
                auto features = mel.computeFlatTransposed(audio, 0.0f);
                benchmark::DoNotOptimize(features.mel.data());
                melGrowth.push_back(static_cast<double>(processmemory::peakResidentBytes() - before));
            }
            if (melGrowth.back() <= 0) {
                benchratio::missingReference(state, "the mel front end's memory growth could not be measured");
                break;
            }
            ratios.push_back(growth.back() / melGrowth.back());
        }
    }
    const double median = benchratio::spreadOf(growth).median;
    state.counters["peak_growth_MB"] = median / 1e6;
    state.counters["mel_alone_growth_MB"] = benchratio::spreadOf(melGrowth).median / 1e6;
    state.counters["peak_growth_per_audio_byte"] = median / audioBytes;
    if (!ratios.empty())
        benchratio::report(state, "growth_per_mel_alone", benchratio::spreadOf(ratios), static_cast<int>(ratios.size()));
    ml::ProgramRegistry::shared().unregisterProgram(kProgram);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}
BENCHMARK(BM_SortformerOnePieceMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace sortformer_bench
