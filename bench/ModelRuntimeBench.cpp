// What one prediction through the model runtime costs compared with calling the program's
// function directly, and the aligned-array helpers compared with plain memcpy/memset.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "RatioRounds.hpp"
#include "Platform/ML/ModelBundle.hpp"
#include "Platform/ML/ProgramRegistry.hpp"
#include "Sonvale/Shared/Arrays/ANEMemoryOptimizer.hpp"
#include "Sonvale/Shared/Arrays/ANEMemoryUtils.hpp"

// The cases of this file, apart from those of the other files of the benchmark program.
namespace model_runtime_bench {

using ml::FeatureDescription;
using ml::MultiArray;
using ml::MultiArrayDataType;

// A trivial decoder step over the four inputs a prediction network takes.
double trivialStep(const MultiArray& targets, const MultiArray& targetLength, const MultiArray& h, const MultiArray& c) {
    return targets.data<std::int32_t>()[0] + targetLength.data<std::int32_t>()[0] + h.data<float>()[0] + c.data<float>()[0];
}

struct RuntimeFixture {
    RuntimeFixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mlbench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        // As a backend does it: the slots of the features are resolved once, when the model loads.
        ml::ProgramRegistry::shared().registerProgramFactory("bench.trivial", [](const ml::ProgramSetup& setup) {
            const std::size_t targets = *setup.description.inputSlot("targets");
            const std::size_t targetLength = *setup.description.inputSlot("target_length");
            const std::size_t h = *setup.description.inputSlot("h_in");
            const std::size_t c = *setup.description.inputSlot("c_in");
            const std::size_t y = *setup.description.outputSlot("y");
            return ml::ProgramFunction([=](ml::PredictionContext& context) {
                context.setOutput(y, trivialStep(context.inputArray(targets), context.inputArray(targetLength),
                                                 context.inputArray(h), context.inputArray(c)));
            });
        });
        auto description = ml::ModelDescription::make(
            {FeatureDescription::multiArray("targets", {1, 1}, MultiArrayDataType::int32),
             FeatureDescription::multiArray("target_length", {1}, MultiArrayDataType::int32),
             FeatureDescription::multiArray("h_in", {2, 1, 640}), FeatureDescription::multiArray("c_in", {2, 1, 640})},
            {FeatureDescription::doubleValue("y")});
        model.emplace(ml::Model::load(ml::writeModelBundle(folder / "Trivial.mlmodelc", {"bench.trivial", description, "{}"})));
    }
    ~RuntimeFixture() { std::filesystem::remove_all(folder); }

    std::filesystem::path folder;
    std::optional<ml::Model> model;
    MultiArray targets{{1, 1}, MultiArrayDataType::int32};
    MultiArray targetLength{{1}, MultiArrayDataType::int32};
    MultiArray h{{2, 1, 640}, MultiArrayDataType::float32};
    MultiArray c{{2, 1, 640}, MultiArrayDataType::float32};
};

RuntimeFixture& fixture() {
    static RuntimeFixture shared;
    return shared;
}

void BM_TrivialStepDirectCall(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        double y = trivialStep(f.targets, f.targetLength, f.h, f.c);
        benchmark::DoNotOptimize(y);
    }
}
BENCHMARK(BM_TrivialStepDirectCall);

// As a decoder calls it: build the four named inputs, predict, read the output by name.
void BM_TrivialStepThroughRuntime(benchmark::State& state) {
    auto& f = fixture();
    const ml::Model& model = *f.model;
    for (auto _ : state) {
        ml::DictionaryFeatureProvider inputs{
            {"targets", f.targets}, {"target_length", f.targetLength}, {"h_in", f.h}, {"c_in", f.c}};
        auto result = model.prediction(inputs);
        double y = *result.find("y")->doubleValue();
        benchmark::DoNotOptimize(y);
    }
}
BENCHMARK(BM_TrivialStepThroughRuntime);

// The goal of the runtime's dispatch: one prediction as a decoder makes it (the four named
// inputs built, the prediction, the output read by name) against building those four inputs
// alone; and the same with one input provider kept and its array refilled.
void BM_TrivialStepAgainstItsInputDictionary(benchmark::State& state) {
    auto& f = fixture();
    const ml::Model& model = *f.model;
    auto build = [&] {
        ml::DictionaryFeatureProvider inputs{
            {"targets", f.targets}, {"target_length", f.targetLength}, {"h_in", f.h}, {"c_in", f.c}};
        benchmark::DoNotOptimize(inputs);
    };
    auto predict = [&] {
        ml::DictionaryFeatureProvider inputs{
            {"targets", f.targets}, {"target_length", f.targetLength}, {"h_in", f.h}, {"c_in", f.c}};
        auto result = model.prediction(inputs);
        double y = *result.find("y")->doubleValue();
        benchmark::DoNotOptimize(y);
    };
    const ml::DictionaryFeatureProvider kept{
        {"targets", f.targets}, {"target_length", f.targetLength}, {"h_in", f.h}, {"c_in", f.c}};
    std::int32_t token = 0;
    auto predictKept = [&] {
        f.targets.data<std::int32_t>()[0] = ++token;
        auto result = model.prediction(kept);
        double y = *result.find("y")->doubleValue();
        benchmark::DoNotOptimize(y);
    };
    for (auto _ : state) {
        benchratio::report(state, "prediction_per_dictionary", benchratio::rounds(build, predict));
        benchratio::report(state, "kept_provider_prediction_per_dictionary", benchratio::rounds(build, predictKept));
    }
}
BENCHMARK(BM_TrivialStepAgainstItsInputDictionary)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr std::size_t sampleCount = 240000;

// The array helpers as ratios against the C library doing the same in the same run, rounds
// alternating: the optimised copy per memcpy into a plain buffer, an aligned zeroed array per
// malloc and memset, an uncleared one per malloc alone. Above one the helper costs more than
// what it stands in for.
void BM_ArrayHelpersAgainstLibC(benchmark::State& state) {
    constexpr std::size_t bytes = sampleCount * sizeof(float);
    const ml::Shape shape = {1, static_cast<std::int64_t>(sampleCount)};
    sonvale::ANEMemoryOptimizer optimizer;
    auto aligned = optimizer.createAlignedArray(shape, MultiArrayDataType::float32);
    std::vector<float> samples(sampleCount, 0.25f);
    std::vector<float> plain(sampleCount);
    auto copy = [&] {
        optimizer.optimizedCopy(samples, aligned, 0, true);
        benchmark::ClobberMemory();
    };
    auto memcpyReference = [&] {
        std::memcpy(plain.data(), samples.data(), bytes);
        benchmark::ClobberMemory();
    };
    auto zeroed = [&] {
        auto array = sonvale::ANEMemoryUtils::createAlignedArray(shape, MultiArrayDataType::float32, true);
        benchmark::DoNotOptimize(array.dataPointer());
    };
    auto mallocMemset = [&] {
        void* memory = std::malloc(bytes);
        std::memset(memory, 0, bytes);
        benchmark::DoNotOptimize(memory);
        std::free(memory);
    };
    auto uncleared = [&] {
        auto array = sonvale::ANEMemoryUtils::createAlignedArray(shape, MultiArrayDataType::float32, false);
        benchmark::DoNotOptimize(array.dataPointer());
    };
    auto mallocOnly = [&] {
        void* memory = std::malloc(bytes);
        benchmark::DoNotOptimize(memory);
        std::free(memory);
    };
    for (auto _ : state) {
        benchratio::report(state, "optimized_copy_per_memcpy", benchratio::rounds(memcpyReference, copy, 11, 2000), 11);
        benchratio::report(state, "zeroed_array_per_malloc_memset", benchratio::rounds(mallocMemset, zeroed, 11, 2000), 11);
        benchratio::report(state, "uncleared_array_per_malloc", benchratio::rounds(mallocOnly, uncleared, 11, 2000), 11);
    }
}
BENCHMARK(BM_ArrayHelpersAgainstLibC)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace model_runtime_bench
