// The end-of-utterance recogniser taking a long recording in one piece, against the same audio
// in pieces of one second, in the same run. Its models are trivial programs (the encoder keeps
// its caches and answers two frames, the joint always blank), so what is timed is the
// recogniser's own work per chunk: the mel features, buffering and consuming the audio.
//
// The figure is the ratio one piece / one-second pieces for two minutes of audio: each chunk
// costs the same whichever way the audio came, so it stays near 1. A buffer that moved all
// the audio behind each chunk forward as the chunk was consumed made one piece cost its
// length squared (2.7 for these two minutes on the machine it was written on, growing with the
// length; 1.07 once consumed audio was removed once per call).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/ML/ModelBundle.hpp"
#include "Platform/ML/PredictionContext.hpp"
#include "Platform/ML/ProgramRegistry.hpp"
#include "RatioRounds.hpp"
#include "Sonvale/ASR/Streaming/StreamingEouAsrManager.hpp"

// The cases of this file, apart from those of the other files of the benchmark program.
namespace eou_streaming_bench {

using ml::FeatureDescription;
using Type = ml::MultiArrayDataType;

constexpr int sampleRate = 16000;
constexpr int recordingSeconds = 120;

ml::ModelDescription describe(std::vector<FeatureDescription> inputs, std::vector<FeatureDescription> outputs) {
    return ml::ModelDescription::make(std::move(inputs), std::move(outputs));
}

FeatureDescription frames(std::string name, std::int64_t rows, Type type = Type::float32) {
    return FeatureDescription::rangedMultiArray(std::move(name), {{1, 1}, {rows, rows}, {1, -1}}, type);
}

// Writes the three trivial bundles and a small vocabulary; returns the folder.
std::filesystem::path writeTrivialModels(const std::filesystem::path& folder) {
    auto& registry = ml::ProgramRegistry::shared();
    registry.registerProgram("bench.eou.encoder", [](ml::PredictionContext& context) {
        context.outputArray("encoded_output", {1, 8, 2}, Type::float32);  // no new caches: they stay
    });
    registry.registerProgram("bench.eou.decoder", [](ml::PredictionContext& context) {
        context.outputArray("decoder", {1, 640, 1}, Type::float32);
        context.outputArray("h_out", {1, 1, 640}, Type::float32);
        context.outputArray("c_out", {1, 1, 640}, Type::float32);
    });
    registry.registerProgram("bench.eou.joint", [](ml::PredictionContext& context) {
        context.outputArray("token_id", {1, 1, 1}, Type::int32).data<std::int32_t>()[0] = 1026;
    });
    std::filesystem::create_directories(folder);
    ml::writeModelBundle(
        folder / "streaming_encoder.mlmodelc",
        {"bench.eou.encoder",
         describe({frames("audio_signal", 128), FeatureDescription::multiArray("audio_length", {1}, Type::int32),
                   frames("pre_cache", 128), FeatureDescription::multiArray("cache_last_channel", {17, 1, 70, 512}),
                   FeatureDescription::multiArray("cache_last_time", {17, 1, 512, 8}),
                   FeatureDescription::multiArray("cache_last_channel_len", {1}, Type::int32)},
                  {frames("encoded_output", 8)}),
         "{}"});
    ml::writeModelBundle(folder / "decoder.mlmodelc",
                         {"bench.eou.decoder",
                          describe({FeatureDescription::multiArray("targets", {1, 1}, Type::int32),
                                    FeatureDescription::multiArray("target_length", {1}, Type::int32),
                                    FeatureDescription::multiArray("h_in", {1, 1, 640}),
                                    FeatureDescription::multiArray("c_in", {1, 1, 640})},
                                   {FeatureDescription::multiArray("decoder", {1, 640, 1}),
                                    FeatureDescription::multiArray("h_out", {1, 1, 640}),
                                    FeatureDescription::multiArray("c_out", {1, 1, 640})}),
                          "{}"});
    ml::writeModelBundle(folder / "joint_decision.mlmodelc",
                         {"bench.eou.joint",
                          describe({FeatureDescription::multiArray("encoder_step", {1, 8, 1}),
                                    FeatureDescription::multiArray("decoder_step", {1, 640, 1})},
                                   {FeatureDescription::multiArray("token_id", {1, 1, 1}, Type::int32)}),
                          "{}"});
    std::ofstream(folder / "vocab.json") << R"({"0": "\u2581a"})";
    return folder;
}

avf::PCMBuffer monoBuffer(const std::vector<float>& samples, std::size_t first, std::size_t count) {
    const auto format = avf::AudioFormat::make(avf::CommonFormat::pcmFormatFloat32, sampleRate, 1, false);
    auto buffer = avf::PCMBuffer::make(*format, static_cast<std::uint32_t>(count));
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first),
              samples.begin() + static_cast<std::ptrdiff_t>(first + count), buffer->floatChannelData()[0]);
    buffer->setFrameLength(static_cast<std::uint32_t>(count));
    return std::move(*buffer);
}

void BM_EouRecordingInOnePieceAgainstOneSecondPieces(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "eoubench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    const std::filesystem::path folder = pattern;
    sonvale::StreamingEouAsrManager manager({}, sonvale::StreamingChunkSize::ms160, 1280, false);
    manager.loadModels(writeTrivialModels(folder / "160ms"));

    std::vector<float> recording(static_cast<std::size_t>(recordingSeconds) * sampleRate);
    for (std::size_t k = 0; k < recording.size(); ++k) recording[k] = 0.1f * static_cast<float>((k * 7919) % 200) / 200.0f;
    const avf::PCMBuffer whole = monoBuffer(recording, 0, recording.size());
    std::vector<avf::PCMBuffer> seconds;
    for (std::size_t first = 0; first < recording.size(); first += sampleRate) {
        seconds.push_back(monoBuffer(recording, first, sampleRate));
    }

    auto inPieces = [&] {
        manager.reset();
        for (const avf::PCMBuffer& piece : seconds) manager.process(piece);
    };
    auto inOnePiece = [&] {
        manager.reset();
        manager.process(whole);
    };
    constexpr int rounds = 5;
    for (auto _ : state) {
        benchratio::report(state, "one_piece_per_second_pieces", benchratio::rounds(inPieces, inOnePiece, rounds, 2),
                           rounds);
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_EouRecordingInOnePieceAgainstOneSecondPieces)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace eou_streaming_bench
