// Loading an ML Program bundle with 600 MB of fp16 weights: the time Model::load takes against
// reading the weight file once, and the resident memory the loaded model adds against the
// fp32 size of its weights (they are widened to fp32 once at load; the mapped file must not
// stay resident on top). The bundle is generated into a temporary folder on first use.
//
//   build/bench/sonvale_bench --benchmark_filter=MilLoad
//
// Counters: load_vs_read_{min,median,max} (time ratio per round) and
// resident_vs_fp32_{min,median,max} (resident growth / fp32 bytes of the weights).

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

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t constantCount = 30;
constexpr std::int64_t elementsPerConstant = 10 * 1000 * 1000;  // 20 MB of fp16 each, 600 MB in all

std::int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0;
    std::int64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::int64_t>(sysconf(_SC_PAGESIZE));
}

struct LargeBundle {
    LargeBundle() {
        std::string pattern = (fs::temp_directory_path() / "milload-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        ml::mil::ProgramWriter writer;
        writer.addInput("x", {1, 4});
        std::vector<float> values(static_cast<std::size_t>(elementsPerConstant));
        std::mt19937 random(7);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        for (auto& value : values) value = uniform(random);
        for (std::int64_t k = 0; k < constantCount; ++k) {
            values[0] = static_cast<float>(k);  // distinct constants
            writer.addConstant("w" + std::to_string(k), values, {elementsPerConstant / 1000, 1000}, ml::mil::DType::fp16);
        }
        writer.addOutput("x");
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
    std::vector<double> readSeconds;
    std::vector<double> loadSeconds;
    std::vector<double> memoryRatios;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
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
            readSeconds.push_back(readTime);
            loadSeconds.push_back(loadTime);
            memoryRatios.push_back(static_cast<double>(residentAfter - residentBefore) / fp32Bytes);
        }
    }
    auto report = [&](const char* name, std::vector<double> values) {
        std::sort(values.begin(), values.end());
        state.counters[std::string(name) + "_min"] = values.front();
        state.counters[std::string(name) + "_median"] = values[values.size() / 2];
        state.counters[std::string(name) + "_max"] = values.back();
    };
    report("load_vs_read", timeRatios);
    report("resident_vs_fp32", memoryRatios);
    report("read_seconds", readSeconds);
    report("load_seconds", loadSeconds);
}
BENCHMARK(BM_MilLoad600MBOfFp16Weights)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
