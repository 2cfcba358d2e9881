// Long audio through the chunked path: 15, 30 and 60 minutes of generated speech (a word
// every 0.96 s), read chunk by chunk from a sample source that computes its samples on
// demand, so the audio itself takes no memory.
//
// BM_ChunkedTranscriptionManager runs the whole path on an AsrManager whose four models are
// trivial programs (preprocessor, encoder, decoder and joint hand the frame's word code along
// and do no arithmetic to speak of): reading, padding, the array cache, every prediction,
// the decoding loop and the merge. BM_ChunkedTranscriptionDriver replaces the recogniser by a
// function that returns each chunk's words at once: what is left is the chunk driver itself.
//
// Reported per length: wall time, tokens, peakRssMB (the process's peak resident set during
// the run) and rssGrowthMB (that peak minus the resident set before the run). Only one chunk of samples is in memory at a time, so
// the growth must not rise with the length of the audio beyond the token lists.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelBundle.hpp"
#include "Platform/ML/PredictionContext.hpp"
#include "Platform/ML/ProgramRegistry.hpp"
#include "Sonvale/ASR/AsrManager.hpp"
#include "Sonvale/ASR/AsrManagerRecognizer.hpp"
#include "Sonvale/ASR/AsrModels.hpp"
#include "Sonvale/ASR/AudioSource.hpp"
#include "Sonvale/ASR/ChunkProcessor.hpp"
#include "ProcessMemory.hpp"
#include "Sonvale/Shared/SystemInfo.hpp"

// The cases of this file, apart from those of the other files of the benchmark program.
namespace chunked_transcription_bench {

using ml::FeatureDescription;
using ml::MultiArrayDataType;
using sonvale::ChunkProcessor;

constexpr int samplesPerFrame = 1280;
constexpr int framesPerWord = 12;
constexpr int modelFrames = 188;  // encoder frames of one 240000-sample pass
constexpr int blankId = 8192;

// The code a frame carries: 1 ... 60 for the first three frames of every word, 0 between.
int frameCode(int64_t frame) {
    const int64_t word = frame / framesPerWord;
    return frame % framesPerWord < 3 ? int(1 + word % 60) : 0;
}

// Every sample of a frame holds its code / 1000: speech of known words, made on demand.
class GeneratedSpeech final : public sonvale::StreamingAudioSampleSource {
public:
    explicit GeneratedSpeech(int64_t count) : count_(count) {}
    int64_t sampleCount() const override { return count_; }
    void copySamples(float* destination, int64_t offset, int64_t count) const override {
        const sonvale::detail::SampleCopyRange range = sonvale::detail::sampleCopyRange(count_, offset, count);
        for (int64_t i = 0; i < range.length; ++i) {
            destination[range.skip + i] = float(frameCode((range.first + i) / samplesPerFrame)) / 1000.0f;
        }
    }

private:
    int64_t count_;
};

// --- Trivial models ---------------------------------------------------------------------

void registerPrograms() {
    auto& registry = ml::ProgramRegistry::shared();
    // "mel": the first sample of every frame; "mel_length": the audio length passed on.
    registry.registerProgram("bench.chunked.preprocessor", [](ml::PredictionContext& context) {
        const ml::MultiArray audio = context.inputArray("audio_signal");
        const float* samples = audio.data<float>();
        ml::MultiArray mel = context.outputArray("mel", {1, 1, modelFrames}, MultiArrayDataType::float32);
        for (int64_t f = 0; f < modelFrames; ++f) {
            mel.data<float>()[f] = f * samplesPerFrame < audio.count() ? samples[f * samplesPerFrame] : 0.0f;
        }
        context.outputArray("mel_length", {1}, MultiArrayDataType::int32).data<std::int32_t>()[0] =
            std::int32_t(context.inputArray("audio_length").value(0));
    });
    // Frame f holds its mel value in element 0; the length is in whole frames.
    registry.registerProgram("bench.chunked.encoder", [](ml::PredictionContext& context) {
        const ml::MultiArray mel = context.inputArray("mel");
        ml::MultiArray encoder = context.outputArray("encoder", {1, 1024, modelFrames}, MultiArrayDataType::float32);
        const int64_t timeStride = encoder.strides()[2];
        for (int64_t f = 0; f < modelFrames; ++f) encoder.data<float>()[f * timeStride] = mel.data<float>()[f];
        const auto length = int64_t(context.inputArray("mel_length").value(0));
        context.outputArray("encoder_length", {1}, MultiArrayDataType::int32).data<std::int32_t>()[0] =
            std::int32_t(std::min<int64_t>(modelFrames, (length + samplesPerFrame - 1) / samplesPerFrame));
    });
    // The projection carries the token fed; the LSTM state is left as it is.
    registry.registerProgram("bench.chunked.decoder", [](ml::PredictionContext& context) {
        const int token = context.inputArray("targets").int32Value(0);
        context.outputArray("decoder", {1, 640, 1}, MultiArrayDataType::float32).data<float>()[0] = float(token);
        context.outputArray("h_out", {2, 1, 640}, MultiArrayDataType::float32);
        context.outputArray("c_out", {2, 1, 640}, MultiArrayDataType::float32);
    });
    // A frame's code is its word, said once per run of frames: blank when it is the token fed.
    registry.registerProgram("bench.chunked.joint", [](ml::PredictionContext& context) {
        const int code = int(context.inputArray("encoder_step").value(0) * 1000.0 + 0.5);
        const int fed = int(context.inputArray("decoder_step").value(0));
        const int token = code > 0 && code != fed ? code : blankId;
        context.outputArray("token_id", {1, 1, 1}, MultiArrayDataType::int32).data<std::int32_t>()[0] = token;
        context.outputArray("token_prob", {1, 1, 1}, MultiArrayDataType::float32).data<float>()[0] = 0.9f;
        context.outputArray("duration", {1, 1, 1}, MultiArrayDataType::int32).data<std::int32_t>()[0] = 1;
    });
}

sonvale::AsrModels trivialModels(const std::filesystem::path& folder) {
    registerPrograms();
    const ml::Shape state{2, 1, 640};
    auto load = [&](const char* name, const char* program, ml::ModelDescription description) {
        return ml::Model::load(ml::writeModelBundle(folder / name, {program, std::move(description), "{}"}));
    };
    ml::Model preprocessor = load(
        "Preprocessor.mlmodelc", "bench.chunked.preprocessor",
        ml::ModelDescription::make({FeatureDescription::multiArray("audio_signal", {1, 240000}),
                                    FeatureDescription::multiArray("audio_length", {1}, MultiArrayDataType::int32)},
                                   {FeatureDescription::multiArray("mel", {1, 1, modelFrames}),
                                    FeatureDescription::multiArray("mel_length", {1}, MultiArrayDataType::int32)}));
    ml::Model encoder = load(
        "Encoder.mlmodelc", "bench.chunked.encoder",
        ml::ModelDescription::make({FeatureDescription::multiArray("mel", {1, 1, modelFrames}),
                                    FeatureDescription::multiArray("mel_length", {1}, MultiArrayDataType::int32)},
                                   {FeatureDescription::multiArray("encoder", {1, 1024, modelFrames}),
                                    FeatureDescription::multiArray("encoder_length", {1}, MultiArrayDataType::int32)}));
    ml::Model decoder = load(
        "Decoder.mlmodelc", "bench.chunked.decoder",
        ml::ModelDescription::make({FeatureDescription::multiArray("targets", {1, 1}, MultiArrayDataType::int32),
                                    FeatureDescription::multiArray("target_length", {1}, MultiArrayDataType::int32),
                                    FeatureDescription::multiArray("h_in", state),
                                    FeatureDescription::multiArray("c_in", state)},
                                   {FeatureDescription::multiArray("decoder", {1, 640, 1}),
                                    FeatureDescription::multiArray("h_out", state),
                                    FeatureDescription::multiArray("c_out", state)}));
    ml::Model joint = load(
        "JointDecision.mlmodelc", "bench.chunked.joint",
        ml::ModelDescription::make(
            {FeatureDescription::multiArray("encoder_step", {1, 1024, 1}),
             FeatureDescription::multiArray("decoder_step", {1, 640, 1})},
            {FeatureDescription::multiArray("token_id", {1, 1, 1}, MultiArrayDataType::int32),
             FeatureDescription::multiArray("token_prob", {1, 1, 1}),
             FeatureDescription::multiArray("duration", {1, 1, 1}, MultiArrayDataType::int32)}));
    sonvale::AsrModels::Vocabulary vocabulary;
    for (int token = 0; token <= 60; ++token) vocabulary[token] = "\u2581w" + std::to_string(token);
    return sonvale::AsrModels(std::move(encoder), std::move(preprocessor), std::move(decoder), std::move(joint),
                              ml::ModelConfiguration{}, std::move(vocabulary), sonvale::AsrModelVersion::v3);
}

struct ManagerFixture {
    ManagerFixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "chunkedbench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        manager.initialize(trivialModels(folder));
        // One short run first, so the array cache and the models' first allocations are not
        // counted as growth of the first measured length.
        const GeneratedSpeech warmUp(60 * 16000);
        sonvale::AsrManagerRecognizer recognizer(manager);
        ChunkProcessor(warmUp, warmUp.sampleCount()).process(recognizer, std::chrono::steady_clock::now());
    }
    ~ManagerFixture() { std::filesystem::remove_all(folder); }

    std::filesystem::path folder;
    sonvale::AsrManager manager;
};

ManagerFixture& managerFixture() {
    static ManagerFixture shared;
    return shared;
}

// --- A recogniser without models ----------------------------------------------------------

// Each chunk's words at once, at the frames the decoder would report them.
class InstantRecognizer final : public ChunkProcessor::Recognizer {
public:
    int sampleRate() const override { return 16000; }

    sonvale::InferenceResult executeMLInferenceWithTimings(const std::vector<float>& samples,
                                                           sonvale::TdtDecoderState&,
                                                           const sonvale::DecodingWindow& window,
                                                           const std::stop_token&) override {
        benchmark::DoNotOptimize(samples.data());
        const int actualAudioFrames = window.actualAudioFrames.value_or(modelFrames);
        const int contextFrameAdjustment = window.contextFrameAdjustment;
        const int globalFrameOffset = window.globalFrameOffset;
        sonvale::InferenceResult result;
        result.encoderSequenceLength = modelFrames;
        // The decoder reads frames from the context on and drops a token on the last one.
        for (int t = contextFrameAdjustment; t + 1 < actualAudioFrames; ++t) {
            const int64_t frame = int64_t(t) + globalFrameOffset;
            if (frame % framesPerWord != 0) continue;
            result.hypothesis.ySequence.push_back(frameCode(frame));
            result.hypothesis.timestamps.push_back(int(frame));
            result.hypothesis.tokenConfidences.push_back(0.9f);
        }
        return result;
    }

    std::string convertTokensToText(const std::vector<int>& tokenIds) const override {
        std::string text;
        for (int id : tokenIds) text += (text.empty() ? "w" : " w") + std::to_string(id);
        return text;
    }

    std::vector<sonvale::TokenTiming> createTokenTimings(const std::vector<int>& tokenIds,
                                                        const std::vector<int>& timestamps,
                                                        const std::vector<float>& confidences) const override {
        std::vector<sonvale::TokenTiming> timings;
        timings.reserve(tokenIds.size());
        for (std::size_t i = 0; i < tokenIds.size(); ++i) {
            timings.push_back({" w" + std::to_string(tokenIds[i]), tokenIds[i], timestamps[i] * 0.08,
                               timestamps[i] * 0.08 + 0.08, confidences[i]});
        }
        return timings;
    }
};

// --- Measurement --------------------------------------------------------------------------

using processmemory::resetPeakResidentMemory;

double megabytes(std::optional<std::uint64_t> bytes) { return bytes ? double(*bytes) / (1024.0 * 1024.0) : -1; }

template <typename Run>
void measure(benchmark::State& state, Run run) {
    const int64_t totalSamples = int64_t(state.range(0)) * 60 * 16000;
    const GeneratedSpeech source(totalSamples);
    double growth = 0;
    double peak = 0;
    std::size_t tokens = 0;
    for (auto _ : state) {
        resetPeakResidentMemory();
        const double before = megabytes(sonvale::SystemInfo::currentResidentMemoryBytes());
        const sonvale::ASRResult result = run(ChunkProcessor(source, totalSamples));
        peak = megabytes(sonvale::SystemInfo::peakResidentMemoryBytes());
        growth = peak - before;
        tokens = result.tokenTimings->size();
        benchmark::DoNotOptimize(result.text.data());
    }
    const int64_t frames = totalSamples / samplesPerFrame;
    const auto expectedWords = std::size_t((frames + framesPerWord - 1) / framesPerWord);
    if (tokens != expectedWords) {
        state.SkipWithError(("merged " + std::to_string(tokens) + " words, expected " +
                             std::to_string(expectedWords)).c_str());
    }
    state.counters["audioMinutes"] = double(state.range(0));
    state.counters["tokens"] = double(tokens);
    state.counters["rssGrowthMB"] = growth;
    state.counters["peakRssMB"] = peak;
}

void BM_ChunkedTranscriptionManager(benchmark::State& state) {
    sonvale::AsrManager& manager = managerFixture().manager;
    sonvale::AsrManagerRecognizer recognizer(manager);
    measure(state, [&](const ChunkProcessor& processor) {
        return processor.process(recognizer, std::chrono::steady_clock::now());
    });
}
BENCHMARK(BM_ChunkedTranscriptionManager)->Arg(15)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ChunkedTranscriptionDriver(benchmark::State& state) {
    InstantRecognizer recognizer;
    measure(state, [&](const ChunkProcessor& processor) {
        return processor.process(recognizer, std::chrono::steady_clock::now());
    });
}
BENCHMARK(BM_ChunkedTranscriptionDriver)->Arg(15)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond);

// --- A long file through the recogniser's file path ------------------------------------

// One hour of the same speech as a 16 kHz, 16-bit WAV file, written once.
const std::filesystem::path& longSpeechFile(int64_t minutes) {
    static const std::filesystem::path path = [&] {
        const std::filesystem::path file = managerFixture().folder / "long-speech.wav";
        auto out = avf::AudioFile::createForWriting(file, {avf::AudioFileType::wav, 16000, 1});
        const GeneratedSpeech speech(minutes * 60 * 16000);
        constexpr uint32_t block = 1 << 16;
        auto buffer = avf::PCMBuffer::make(*avf::AudioFormat::standard(16000, 1), block);
        for (int64_t at = 0; at < speech.sampleCount(); at += block) {
            const auto n = uint32_t(std::min<int64_t>(block, speech.sampleCount() - at));
            speech.copySamples(buffer->floatChannelData()[0], at, n);
            buffer->setFrameLength(n);
            out.write(*buffer);
        }
        out.close();
        return file;
    }();
    return path;
}

// AsrManager::transcribe on the file: conversion into a disk-backed temporary file, then the
// chunks read from its mapping. The reference of each round is that mapped temporary file
// (4 bytes a sample), which stayed resident as a whole while the pages behind the chunks
// were kept: rssGrowthPerMappedFile is the resident growth as a share of it, with the
// smallest, middle and largest of 11 rounds.
void BM_LongFileThroughManager(benchmark::State& state) {
    const int64_t minutes = state.range(0);
    sonvale::AsrManager& manager = managerFixture().manager;
    const std::filesystem::path& file = longSpeechFile(minutes);
    const double mappedMB = double(minutes * 60 * 16000 * 4) / (1024.0 * 1024.0);
    constexpr int rounds = 11;
    std::vector<double> growths;
    std::size_t tokens = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            resetPeakResidentMemory();
            const double before = megabytes(sonvale::SystemInfo::currentResidentMemoryBytes());
            const sonvale::ASRResult result = manager.transcribe(file, sonvale::AudioSource::system);
            growths.push_back(megabytes(sonvale::SystemInfo::peakResidentMemoryBytes()) - before);
            tokens = result.tokenTimings ? result.tokenTimings->size() : 0;
        }
    }
    const auto expectedWords = std::size_t((minutes * 60 * 16000 / samplesPerFrame + framesPerWord - 1) / framesPerWord);
    if (tokens != expectedWords) state.SkipWithError("the transcript lost or gained words");
    std::sort(growths.begin(), growths.end());
    state.counters["mappedFileMB"] = mappedMB;
    state.counters["rssGrowthMB_median"] = growths[growths.size() / 2];
    state.counters["rssGrowthPerMappedFile_min"] = growths.front() / mappedMB;
    state.counters["rssGrowthPerMappedFile_median"] = growths[growths.size() / 2] / mappedMB;
    state.counters["rssGrowthPerMappedFile_max"] = growths.back() / mappedMB;
}
BENCHMARK(BM_LongFileThroughManager)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace chunked_transcription_bench
