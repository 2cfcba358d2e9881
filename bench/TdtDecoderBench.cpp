// The token-and-duration search's own overhead: decoding steps per second with trivial
// prediction and joint programs (so what is measured is the loop: frame copy, projection
// copy, joint inputs, output backings and the runtime's prediction path), next to the cost
// of the two memory copies of a step alone.
//
// The ratios to report come from BM_TdtStepAgainstItsCopies: a whole decoding call (one
// step per frame) against the same number of steps' two copies done with plain loops.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "Platform/ML/Model.hpp"
#include "RatioRounds.hpp"
#include "Platform/ML/ModelBundle.hpp"
#include "Platform/ML/PredictionContext.hpp"
#include "Platform/ML/ProgramRegistry.hpp"
#include "Sonvale/ASR/TDT/EncoderFrameView.hpp"
#include "Sonvale/ASR/TDT/TdtDecoderV3.hpp"
#include "Sonvale/ASR/TDT/TdtNetworks.hpp"

// The cases of this file, apart from those of the other files of the benchmark program.
namespace tdt_decoder_bench {

using ml::FeatureDescription;
using ml::MultiArrayDataType;

constexpr int frames = 188;  // one 15 s pass
constexpr int blankId = 8192;

struct TdtFixture {
    TdtFixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tdtbench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        auto& registry = ml::ProgramRegistry::shared();
        // The outputs the decoder needs, with nothing computed.
        registry.registerProgram("bench.tdt.decoder", [](ml::PredictionContext& context) {
            context.outputArray("decoder", {1, 640, 1}, MultiArrayDataType::float32);
            context.outputArray("h_out", {2, 1, 640}, MultiArrayDataType::float32);
            context.outputArray("c_out", {2, 1, 640}, MultiArrayDataType::float32);
        });
        // Blank or token 1, probability 1, one frame on.
        registry.registerProgramFactory("bench.tdt.joint", [](const ml::ProgramSetup& setup) {
            const int token = setup.parameters.value("token", blankId);
            return ml::ProgramFunction([token](ml::PredictionContext& context) {
                context.outputArray("token_id", {1, 1, 1}, MultiArrayDataType::int32).data<std::int32_t>()[0] = token;
                context.outputArray("token_prob", {1, 1, 1}, MultiArrayDataType::float32).data<float>()[0] = 1;
                context.outputArray("duration", {1, 1, 1}, MultiArrayDataType::int32).data<std::int32_t>()[0] = 1;
            });
        });
        const ml::Shape state{2, 1, 640};
        auto decoderDescription = ml::ModelDescription::make(
            {FeatureDescription::multiArray("targets", {1, 1}, MultiArrayDataType::int32),
             FeatureDescription::multiArray("target_length", {1}, MultiArrayDataType::int32),
             FeatureDescription::multiArray("h_in", state), FeatureDescription::multiArray("c_in", state)},
            {FeatureDescription::multiArray("decoder", {1, 640, 1}), FeatureDescription::multiArray("h_out", state),
             FeatureDescription::multiArray("c_out", state)});
        auto jointDescription = ml::ModelDescription::make(
            {FeatureDescription::multiArray("encoder_step", {1, 1024, 1}),
             FeatureDescription::multiArray("decoder_step", {1, 640, 1})},
            {FeatureDescription::multiArray("token_id", {1, 1, 1}, MultiArrayDataType::int32),
             FeatureDescription::multiArray("token_prob", {1, 1, 1}),
             FeatureDescription::multiArray("duration", {1, 1, 1}, MultiArrayDataType::int32)});
        decoder.emplace(ml::Model::load(
            ml::writeModelBundle(folder / "Decoder.mlmodelc", {"bench.tdt.decoder", decoderDescription, "{}"})));
        blankJoint.emplace(ml::Model::load(
            ml::writeModelBundle(folder / "Blank/JointDecision.mlmodelc", {"bench.tdt.joint", jointDescription, "{}"})));
        tokenJoint.emplace(ml::Model::load(ml::writeModelBundle(folder / "Token/JointDecision.mlmodelc",
                                                                {"bench.tdt.joint", jointDescription, R"({"token":1})"})));
        for (std::int64_t index = 0; index < encoder.count(); ++index) {
            encoder.data<float>()[index] = static_cast<float>(index % 97) * 0.01f;
        }
    }
    ~TdtFixture() { std::filesystem::remove_all(folder); }

    std::filesystem::path folder;
    std::optional<ml::Model> decoder;
    std::optional<ml::Model> blankJoint;
    std::optional<ml::Model> tokenJoint;
    // The exported encoder's layout: [1, 1024, T], so a frame is a strided column.
    ml::MultiArray encoder{{1, 1024, frames}, MultiArrayDataType::float32};
};

TdtFixture& fixture() {
    static TdtFixture shared;
    return shared;
}

void decodeAll(benchmark::State& state, const ml::Model& joint) {
    auto& f = fixture();
    auto config = sonvale::ASRConfig::defaultConfig();
    config.tdtConfig.maxTokensPerChunk = frames;  // a token on every frame: never cut short
    auto decoderState = sonvale::TdtDecoderState::make();
    for (auto _ : state) {
        decoderState.reset();
        sonvale::TdtDecoderV3 decoder(config);
        sonvale::TdtNetworks networks(std::nullopt, std::nullopt, *f.decoder, joint);
        auto hypothesis = decoder.decodeWithTimings(f.encoder, frames, networks, decoderState, {});
        benchmark::DoNotOptimize(hypothesis.ySequence.data());
    }
    state.SetItemsProcessed(state.iterations() * frames);  // one joint step per frame
}

// Silence: every step is one frame copy and one joint evaluation.
void BM_TdtDecodeBlankFrames(benchmark::State& state) { decodeAll(state, *fixture().blankJoint); }
BENCHMARK(BM_TdtDecodeBlankFrames);

// Speech at its densest: every step also copies the projection and runs the prediction network.
void BM_TdtDecodeTokenFrames(benchmark::State& state) { decodeAll(state, *fixture().tokenJoint); }
BENCHMARK(BM_TdtDecodeTokenFrames);

// The floor: per frame, the same two copies into plain contiguous arrays of the joint inputs'
// shapes.
void BM_TdtStepCopiesOnly(benchmark::State& state) {
    auto& f = fixture();
    const sonvale::EncoderFrameView view(f.encoder, frames);
    ml::MultiArray encoderStep({1, 1024, 1}, MultiArrayDataType::float32);
    ml::MultiArray decoderStep({1, 640, 1}, MultiArrayDataType::float32);
    ml::MultiArray projection({1, 640, 1}, MultiArrayDataType::float32);
    float* destination = encoderStep.data<float>();
    const std::int64_t stride = encoderStep.strides()[1];
    for (auto _ : state) {
        for (int frame = 0; frame < frames; ++frame) {
            sonvale::TdtDecoderV3::populatePreparedDecoderProjection(projection, decoderStep);
            view.copyFrame(frame, destination, stride);
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_TdtStepCopiesOnly);

// Per frame, the step against its two copies, written as the plain loops they are: the
// encoder frame (a strided column of the [1, 1024, T] output) into a plain contiguous
// [1, 1024, 1] array, and the projection into a plain contiguous [1, 640, 1] one. The
// reference never copies into a padded layout, so a step that did would show.
void BM_TdtStepAgainstItsCopies(benchmark::State& state) {
    auto& f = fixture();
    ml::MultiArray encoderStep({1, 1024, 1}, MultiArrayDataType::float32);
    ml::MultiArray decoderStep({1, 640, 1}, MultiArrayDataType::float32);
    ml::MultiArray projection({1, 640, 1}, MultiArrayDataType::float32);
    const float* frameSource = f.encoder.data<const float>();
    const std::int64_t frameStride = f.encoder.strides()[1];
    float* frameDestination = encoderStep.data<float>();
    const float* projectionSource = projection.data<const float>();
    float* projectionDestination = decoderStep.data<float>();
    auto copies = [&] {
        for (int frame = 0; frame < frames; ++frame) {
            for (std::int64_t i = 0; i < 640; ++i) {
                projectionDestination[i] = projectionSource[i];
            }
            for (std::int64_t i = 0; i < 1024; ++i) {
                frameDestination[i] = frameSource[frame + i * frameStride];
            }
            benchmark::ClobberMemory();
        }
    };
    auto config = sonvale::ASRConfig::defaultConfig();
    config.tdtConfig.maxTokensPerChunk = frames;
    auto decoderState = sonvale::TdtDecoderState::make();
    auto decodeWith = [&](const ml::Model& joint) {
        return [&f, &config, &decoderState, &joint] {
            decoderState.reset();
            sonvale::TdtDecoderV3 decoder(config);
            sonvale::TdtNetworks networks(std::nullopt, std::nullopt, *f.decoder, joint);
            auto hypothesis = decoder.decodeWithTimings(f.encoder, frames, networks, decoderState, {});
            benchmark::DoNotOptimize(hypothesis.ySequence.data());
        };
    };
    for (auto _ : state) {
        benchratio::report(state, "blank_step_per_copies",
                           benchratio::rounds(copies, decodeWith(*f.blankJoint), benchratio::defaultRounds, 100));
        benchratio::report(state, "token_step_per_copies",
                           benchratio::rounds(copies, decodeWith(*f.tokenJoint), benchratio::defaultRounds, 100));
    }
}
BENCHMARK(BM_TdtStepAgainstItsCopies)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace tdt_decoder_bench
