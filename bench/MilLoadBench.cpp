// Loading ML Program bundles.
//
// 600 MB of fp16 weights, every one used by an operation: a third read by `linear` as they
// are, a third cast to fp32 at load, a third transposed at load. Figures: the time Model::load
// takes against reading the weight file once, and the resident memory the loaded model adds
// against the fp32 size of the weights. The weights are widened to fp32 once at load, a folded
// weight replaces its original and the mapped file must not stay resident on top, so the
// model holds about 1.0 times the fp32 size.
//
// A chain of `linear` operations, 2,000 against 32,000 long: loading must grow linearly with
// the program, so the longer one takes about 16 times the time of the shorter.
//
//   build/bench/sonvale_bench --benchmark_filter=MilLoad
//
// Counters (per round, min / median / max): load_vs_read and resident_vs_fp32 for the weights;
// load_32000_vs_2000 for the chain (CPU time of this thread, the two lengths alternating).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include <unistd.h>

#include "Platform/ML/MIL/ProgramWriter.hpp"
#include "Platform/ML/Model.hpp"
#include "RatioRounds.hpp"

// The cases of this file, apart from those of the other files of the benchmark program.
namespace mil_load_bench {

namespace fs = std::filesystem;
using ml::mil::DType;
using ml::mil::InlineValue;

constexpr std::int64_t constantCount = 30;
constexpr std::int64_t rows = 10 * 1000;
constexpr std::int64_t columns = 1000;
constexpr std::int64_t elementsPerConstant = rows * columns;  // 20 MB of fp16 each, 600 MB in all

std::int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0;
    std::int64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::int64_t>(sysconf(_SC_PAGESIZE));
}

fs::path temporaryFolder(const char* stem) {
    std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
}

// Weight k is read by linear(x, weight) as stored (k % 3 == 0), through a cast to fp32
// (k % 3 == 1), or through a transpose of its [columns, rows] form (k % 3 == 2).
struct LargeBundle {
    LargeBundle() : folder(temporaryFolder("milload")) {
        ml::mil::ProgramWriter writer;
        writer.addInput("x", {1, columns});
        std::vector<float> values(static_cast<std::size_t>(elementsPerConstant));
        std::mt19937 random(7);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        for (auto& value : values) value = uniform(random);
        for (std::int64_t k = 0; k < constantCount; ++k) {
            values[0] = static_cast<float>(k);  // distinct constants
            const std::string name = "w" + std::to_string(k);
            std::string weight;
            if (k % 3 == 0) {
                weight = writer.addConstant(name, values, {rows, columns}, DType::fp16);
            } else if (k % 3 == 1) {
                auto stored = writer.addConstant(name, values, {rows, columns}, DType::fp16);
                weight = writer.addOperation("cast", {{"x", stored}, {"dtype", InlineValue::string("fp32")}},
                                             {name + "_fp32", DType::fp32, {rows, columns}});
            } else {
                auto stored = writer.addConstant(name, values, {columns, rows}, DType::fp16);
                weight = writer.addOperation("transpose", {{"x", stored}, {"perm", InlineValue::integers({1, 0})}},
                                             {name + "_t", DType::fp16, {rows, columns}});
            }
            writer.addOperation("linear", {{"x", "x"}, {"weight", weight}}, {"y" + std::to_string(k), DType::fp32, {1, rows}});
            writer.addOutput("y" + std::to_string(k));
        }
        bundle = writer.writeBundle(folder / "Large.mlmodelc");
        weightFile = bundle / "weights" / "weight.bin";
    }
    ~LargeBundle() { fs::remove_all(folder); }

    fs::path folder;
    fs::path bundle;
    fs::path weightFile;
};

double seconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

void BM_MilLoad600MBOfFp16Weights(benchmark::State& state) {
    static LargeBundle large;
    const double fp32Bytes = static_cast<double>(constantCount * elementsPerConstant * 4);
    const auto fileSize = fs::file_size(large.weightFile);
    std::vector<char> buffer(fileSize);
    std::vector<double> timeRatios;
    std::vector<double> memoryRatios;
    std::vector<double> loadSeconds;
    constexpr int rounds = 5;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            auto start = std::chrono::steady_clock::now();
            {
                std::ifstream file(large.weightFile, std::ios::binary);
                file.read(buffer.data(), static_cast<std::streamsize>(fileSize));
                benchmark::DoNotOptimize(buffer.data());
            }
            const double readTime = seconds(std::chrono::steady_clock::now() - start);

            const auto residentBefore = residentBytes();
            start = std::chrono::steady_clock::now();
            auto model = ml::Model::load(large.bundle);
            const double loadTime = seconds(std::chrono::steady_clock::now() - start);
            const auto residentAfter = residentBytes();
            benchmark::DoNotOptimize(model);
            timeRatios.push_back(loadTime / readTime);
            loadSeconds.push_back(loadTime);
            memoryRatios.push_back(static_cast<double>(residentAfter - residentBefore) / fp32Bytes);
        }
    }
    benchratio::report(state, "load_vs_read", benchratio::spreadOf(timeRatios), rounds);
    benchratio::report(state, "resident_vs_fp32", benchratio::spreadOf(memoryRatios), rounds);
    benchratio::report(state, "load_seconds", benchratio::spreadOf(loadSeconds), rounds);
}
BENCHMARK(BM_MilLoad600MBOfFp16Weights)->Iterations(1)->Unit(benchmark::kMillisecond);

// x -> linear -> linear -> ... with one small weight all of them read.
fs::path writeLinearChain(const fs::path& folder, int length) {
    ml::mil::ProgramWriter writer;
    constexpr std::int64_t width = 8;
    writer.addInput("x", {1, width});
    std::vector<float> weight(static_cast<std::size_t>(width * width), 0.0f);
    for (std::int64_t k = 0; k < width; ++k) weight[static_cast<std::size_t>(k * width + k)] = 1.0f;
    auto w = writer.addConstant("w", weight, {width, width});
    std::string previous = "x";
    for (int k = 0; k < length; ++k) {
        previous = writer.addOperation("linear", {{"x", previous}, {"weight", w}}, {"y" + std::to_string(k), DType::fp32, {1, width}});
    }
    writer.addOutput(previous);
    return writer.writeBundle(folder / ("Chain" + std::to_string(length) + ".mlmodelc"));
}

void BM_MilLoadLinearChain32000Vs2000(benchmark::State& state) {
    const fs::path folder = temporaryFolder("milchain");
    const fs::path shortChain = writeLinearChain(folder, 2000);
    const fs::path longChain = writeLinearChain(folder, 32000);
    auto loadShort = [&] { benchmark::DoNotOptimize(ml::Model::load(shortChain)); };
    auto loadLong = [&] { benchmark::DoNotOptimize(ml::Model::load(longChain)); };
    constexpr int rounds = 7;
    for (auto _ : state) {
        // Ten blocks of one load each per round, the two lengths alternating.
        benchratio::report(state, "load_32000_vs_2000", benchratio::rounds(loadShort, loadLong, rounds, 10), rounds);
    }
    fs::remove_all(folder);
}
BENCHMARK(BM_MilLoadLinearChain32000Vs2000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace mil_load_bench
