// One PocketTTS generation frame through the synthesiser (transformer step, eight flow-decoder
// steps, Mimi decoder) against the same ten predictions made with inputs built once, in the
// same run. Light synthetic programs stand in for the networks, so the ratio shows what the
// loop adds around the predictions: building inputs, taking the six 4 MiB key-value caches and
// the 26 Mimi state tensors back by handle, drawing the noise. Copying the caches instead would
// add 48 MiB of memory traffic per frame and show at once.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "Platform/ML/ModelBundle.hpp"
#include "Platform/ML/ProgramRegistry.hpp"
#include "RatioRounds.hpp"
#include "Sonvale/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

// The cases of this file, apart from those of the other files of the benchmark program.
namespace pocket_tts_frame_bench {

using Synth = sonvale::PocketTtsSynthesizer;
constexpr auto float32 = ml::MultiArrayDataType::float32;

// The model programs' side of the key-value cache contract. The input names are built here as
// "cache0" to "cache5" and "position0" to "position5", so they must match those declared in
// flowlmDescription and set in the benchmark's flowInputs; the output names come from the
// synthesiser's own key tables.
void passCaches(ml::PredictionContext& context, const std::array<std::string_view, 6>& cacheKeys,
                const std::array<std::string_view, 6>& positionKeys) {
    for (std::size_t layer = 0; layer < 6; ++layer) {
        // The input array itself becomes the output, so no cache contents move; filling a new
        // array here would charge a copy to both sides of the ratio and drown what is being
        // measured.
        context.setOutput(cacheKeys[layer], context.inputArray("cache" + std::to_string(layer)));
        // The position is written to an output array as the input value plus one: 3.0 comes back
        // as 4.0.
        auto position = context.outputArray(positionKeys[layer], {1}, float32);
        position.data<float>()[0] = context.inputArray("position" + std::to_string(layer)).floatValue(0) + 1.0f;
    }
}

// Returns a value only so that a member initialiser of Models can call it ahead of the loads.
bool registerPrograms() {
    auto& registry = ml::ProgramRegistry::shared();
    registry.registerProgram("bench.pocket.flowlm_step", [](ml::PredictionContext& context) {
        context.outputArray("input", {1, 1, 1024}, float32);
        auto logit = context.outputArray("var_2582", {1, 1}, float32);
        logit.data<float>()[0] = -10.0f;
        passCaches(context, Synth::FlowLMStepKeys::cacheKeys, Synth::FlowLMStepKeys::positionKeys);
    });
    registry.registerProgram("bench.pocket.flow_decoder", [](ml::PredictionContext& context) {
        auto velocity = context.outputArray("velocity", {1, 32}, float32);
        // Reading t makes the program consume an input that changes between flow steps in the
        // synthesiser's loop but stays fixed in the bare predictions.
        velocity.data<float>()[0] = context.inputArray("t").floatValue(0);
    });
    registry.registerProgram("bench.pocket.mimi", [](ml::PredictionContext& context) {
        context.outputArray("var_821", {1, 1, 1920}, float32);
        // Each state tensor goes out under its paired output name as the same array, as the caches
        // do in passCaches.
        for (const auto& [state, output] : Synth::mimiStateMapping) context.setOutput(output, context.inputArray(state));
    });
    return true;
}

ml::ModelDescription flowlmDescription() {
    std::vector<ml::FeatureDescription> inputs{ml::FeatureDescription::multiArray("sequence", {1, 1, 32}),
                                               ml::FeatureDescription::multiArray("bos_emb", {32})};
    for (int layer = 0; layer < 6; ++layer) {
        // 2 x 512 x 16 x 64 is 1,048,576 values, which at four bytes each gives the 4 MiB per
        // layer.
        inputs.push_back(ml::FeatureDescription::multiArray("cache" + std::to_string(layer), {2, 1, 512, 16, 64}));
        inputs.push_back(ml::FeatureDescription::multiArray("position" + std::to_string(layer), {1}));
    }
    return ml::ModelDescription::make(inputs, {});
}

ml::ModelDescription mimiDescription() {
    std::vector<ml::FeatureDescription> inputs{ml::FeatureDescription::multiArray("latent", {1, 32})};
    // The shape must agree with the {1, 512} tensors the benchmark puts in mimiState.
    for (const auto& [state, output] : Synth::mimiStateMapping)
        inputs.push_back(ml::FeatureDescription::multiArray(std::string(state), {1, 512}));
    return ml::ModelDescription::make(inputs, {});
}

// Members initialise in declaration order, and this struct depends on it: folder must exist before
// load writes into it, and the programs are registered before any model naming them is loaded.
struct Models {
    std::filesystem::path folder = std::filesystem::temp_directory_path() / "sonvale-bench-pocket-frame";
    bool registered = registerPrograms();
    ml::Model flowlm = load("flowlm_step", "bench.pocket.flowlm_step", flowlmDescription());
    ml::Model flowDecoder =
        load("flow_decoder", "bench.pocket.flow_decoder",
             ml::ModelDescription::make({ml::FeatureDescription::multiArray("transformer_out", {1, 1024}),
                                         ml::FeatureDescription::multiArray("latent", {1, 32}),
                                         ml::FeatureDescription::multiArray("s", {1, 1}),
                                         ml::FeatureDescription::multiArray("t", {1, 1})},
                                        {}));
    ml::Model mimi = load("mimi_decoder_v2", "bench.pocket.mimi", mimiDescription());

    ~Models() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // Runs while the object is still being built, so it may use folder but no member declared
    // after it.
    ml::Model load(const std::string& name, const std::string& program, ml::ModelDescription description) const {
        return ml::Model::load(ml::writeModelBundle(folder / (name + ".mlmodelc"),
                                                    ml::ModelBundleContents{program, std::move(description), "{}"}));
    }
};

void BM_PocketTtsFrameAgainstBarePredictions(benchmark::State& state) {
    Models models;
    Synth::MimiState mimiState;
    for (const auto& [name, output] : Synth::mimiStateMapping)
        mimiState.tensors.emplace(std::string(name), ml::MultiArray({1, 512}, float32));
    Synth::KVCacheState cache = Synth::emptyKVCacheState();
    const ml::MultiArray bos({32}, float32);
    ml::MultiArray sequence({1, 1, 32}, float32);
    sonvale::SeededRNG rng(1);
    // Captures by reference, so the copy that benchratio::rounds takes still works on this one
    // cache, mimiState and rng, and state carries over from call to call. The sequence stays the
    // same for every frame, and the fixed seed repeats the same noise in each run.
    auto frame = [&] {
        const auto step = Synth::runFlowLMStep(sequence, bos, cache, models.flowlm);
        const auto latent = Synth::flowDecode(step.transformerOut, 8, 0.7f, models.flowDecoder, rng);
        benchmark::DoNotOptimize(Synth::runMimiDecoder(latent, mimiState, models.mimi));
    };

    // The same ten predictions with their inputs built once.
    ml::DictionaryFeatureProvider flowInputs{{"sequence", sequence}, {"bos_emb", bos}};
    // Filled before the first frame runs, from the empty cache state.
    for (int layer = 0; layer < 6; ++layer) {
        flowInputs.set("cache" + std::to_string(layer), cache.caches[static_cast<std::size_t>(layer)]);
        flowInputs.set("position" + std::to_string(layer), cache.positions[static_cast<std::size_t>(layer)]);
    }
    const ml::DictionaryFeatureProvider decoderInputs{{"transformer_out", ml::MultiArray({1, 1024}, float32)},
                                                      {"latent", ml::MultiArray({1, 32}, float32)},
                                                      {"s", ml::MultiArray({1, 1}, float32)},
                                                      {"t", ml::MultiArray({1, 1}, float32)}};
    ml::DictionaryFeatureProvider mimiInputs{{"latent", ml::MultiArray({1, 32}, float32)}};
    for (const auto& [name, tensor] : mimiState.tensors) mimiInputs.set(name, tensor);
    auto bare = [&] {
        benchmark::DoNotOptimize(models.flowlm.prediction(flowInputs));
        // The count must equal the 8 steps passed to flowDecode above, or the two sides would make
        // different numbers of predictions and the ratio would no longer isolate the loop.
        for (int k = 0; k < 8; ++k) benchmark::DoNotOptimize(models.flowDecoder.prediction(decoderInputs));
        benchmark::DoNotOptimize(models.mimi.prediction(mimiInputs));
    };

    for (auto _ : state) {
        // 2000 iterations split into ten blocks give 200 calls per block, so each side makes 2000
        // calls a round and 22,000 over the 11 rounds, after 200 to warm up. The result is frame
        // time over bare time: 1.25 would mean the loop adds a quarter of the predictions' own
        // time.
        const benchratio::Spread ratio = benchratio::rounds(bare, frame, 11, 2000);
        // The 11 is only printed, so it has to be kept equal to the round count given to rounds.
        benchratio::report(state, "pocket_frame_over_bare_predictions_time", ratio, 11);
    }
}

}  // namespace pocket_tts_frame_bench

// One iteration already holds all the rounds; further ones would repeat the whole measurement and
// overwrite its counters.
BENCHMARK(pocket_tts_frame_bench::BM_PocketTtsFrameAgainstBarePredictions)->Iterations(1)->Unit(benchmark::kMillisecond);
