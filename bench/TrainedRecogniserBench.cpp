// The small recogniser trained on synthesised speech (tools/asr_train): the real-time factor
// of AsrManager on 60 s of held-out speech, and each network's forward pass in the
// interpreter against PyTorch's on the same weights and thread count, measured in the same
// run by tools/asr_train/time_torch.py (skipped with a message when Debian's python3 or
// torch is missing).
//
//   OPENBLAS_NUM_THREADS=1 build/bench/sonvale_bench --benchmark_filter=TrainedRecogniser

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonvale/ASR/ASRConstants.hpp"
#include "Sonvale/ASR/AsrManager.hpp"
#include "Sonvale/ASR/AsrModelVersion.hpp"
#include "Sonvale/ASR/AsrModels.hpp"
#include "Sonvale/ModelNames.hpp"

namespace {

namespace fs = std::filesystem;

fs::path repositoryFolder() {
    return fs::path(SYNTH_ASR_MODELS_DIR) / std::string(sonvale::cacheFolderName(sonvale::AsrModelVersion::v3));
}

ml::ModelConfiguration cpuOnly() {
    ml::ModelConfiguration configuration;
    configuration.computeUnits = ml::ComputeUnits::cpuOnly;
    return configuration;
}

int threadCount() {
    const char* value = std::getenv("OPENBLAS_NUM_THREADS");
    const int threads = value ? std::atoi(value) : 1;
    return threads > 0 ? threads : 1;
}

std::vector<float> readSamples(const fs::path& file) {
    avf::AudioFile audio = avf::AudioFile::openForReading(file);
    auto buffer = avf::PCMBuffer::make(audio.processingFormat(), static_cast<std::uint32_t>(audio.length()));
    audio.read(*buffer);
    return buffer->channelSamples(0);
}

// 60 s of held-out sentences one after another.
std::vector<float> minuteOfSpeech() {
    std::ifstream in(fs::path(SYNTH_ASR_FIXTURES) / "heldout.json");
    const nlohmann::json sentences = nlohmann::json::parse(in);
    const std::size_t wanted = 60 * sonvale::ASRConstants::sampleRate;
    std::vector<float> samples;
    while (samples.size() < wanted) {
        for (const auto& sentence : sentences) {
            const auto part = readSamples(fs::path(SYNTH_ASR_FIXTURES) / sentence.at("file").get<std::string>());
            samples.insert(samples.end(), part.begin(), part.end());
            if (samples.size() >= wanted) break;
        }
    }
    samples.resize(wanted);
    return samples;
}

void BM_TrainedRecogniserRealTimeFactor(benchmark::State& state) {
    sonvale::AsrManager manager;
    manager.initialize(sonvale::AsrModels::load(repositoryFolder(), cpuOnly()));
    const std::vector<float> samples = minuteOfSpeech();
    std::vector<double> factors;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(manager.transcribe(samples, sonvale::AudioSource::system));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        factors.push_back(seconds / 60.0);
    }
    std::sort(factors.begin(), factors.end());
    state.counters["rtf_min"] = factors.front();
    state.counters["rtf_median"] = factors[factors.size() / 2];
    state.counters["rtf_max"] = factors.back();
}
BENCHMARK(BM_TrainedRecogniserRealTimeFactor)->Iterations(3)->Unit(benchmark::kMillisecond);

// PyTorch's [min, median, max] ms per network, measured once per run.
const std::optional<std::map<std::string, std::vector<double>>>& pytorchTimes() {
    static const auto times = []() -> std::optional<std::map<std::string, std::vector<double>>> {
        const fs::path script = fs::path(SYNTH_ASR_TOOLS) / "time_torch.py";
        const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + SYNTH_ASR_WEIGHTS +
                                    "' --threads " + std::to_string(threadCount()) + " 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return std::nullopt;
        std::string text;
        char chunk[4096];
        while (const std::size_t read = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, read);
        if (pclose(pipe) != 0) return std::nullopt;
        try {
            return nlohmann::json::parse(text).get<std::map<std::string, std::vector<double>>>();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }();
    return times;
}

ml::MultiArray filled(const ml::Shape& shape, ml::MultiArrayDataType type, double value) {
    ml::MultiArray array(shape, type);
    for (std::int64_t i = 0; i < array.count(); ++i) array.setValue(i, value);
    return array;
}

void compareWithPyTorch(benchmark::State& state, const std::string& network, const std::function<void()>& forward) {
    const auto& reference = pytorchTimes();
    if (!reference || reference->count(network) == 0) {
        state.SkipWithError("no PyTorch reference (Debian's /usr/bin/python3 with python3-torch is needed)");
        return;
    }
    forward();  // warm-up, as the reference has
    std::vector<double> times;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        forward();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    const std::vector<double>& torch = reference->at(network);
    state.counters["ms_min"] = times.front();
    state.counters["ms_median"] = times[times.size() / 2];
    state.counters["ms_max"] = times.back();
    state.counters["torch_ms_median"] = torch[1];
    state.counters["ratio_min"] = times.front() / torch[0];
    state.counters["ratio_median"] = times[times.size() / 2] / torch[1];
    state.counters["ratio_max"] = times.back() / torch[2];
    state.counters["threads"] = threadCount();
}

void BM_TrainedRecogniserForwardVsPyTorch(benchmark::State& state, const std::string& network) {
    namespace names = sonvale::ModelNames::ASR;
    const auto folder = repositoryFolder();
    using Type = ml::MultiArrayDataType;
    if (network == "preprocessor" || network == "encoder") {
        const auto preprocessor = ml::Model::load(folder / std::string(names::preprocessorFile), cpuOnly());
        std::vector<float> noise(sonvale::ASRConstants::maxModelSamples);
        unsigned seed = 1;
        for (float& sample : noise) {
            seed = seed * 1664525u + 1013904223u;
            sample = 0.1f * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
        }
        ml::MultiArray audio({1, sonvale::ASRConstants::maxModelSamples}, Type::float32);
        std::copy(noise.begin(), noise.end(), audio.data<float>());
        const ml::DictionaryFeatureProvider input{
            {"audio_signal", audio},
            {"audio_length", filled({1}, Type::int32, sonvale::ASRConstants::maxModelSamples / 1280 * 1280)}};
        if (network == "preprocessor") {
            compareWithPyTorch(state, network, [&] { benchmark::DoNotOptimize(preprocessor.prediction(input)); });
            return;
        }
        const auto features = preprocessor.prediction(input);
        const auto encoder = ml::Model::load(folder / std::string(names::encoderFile), cpuOnly());
        compareWithPyTorch(state, network, [&] { benchmark::DoNotOptimize(encoder.prediction(features)); });
        return;
    }
    if (network == "decoder") {
        const auto decoder = ml::Model::load(folder / std::string(names::decoderFile), cpuOnly());
        const ml::DictionaryFeatureProvider input{{"targets", filled({1, 1}, Type::int32, 3)},
                                                  {"target_length", filled({1}, Type::int32, 1)},
                                                  {"h_in", filled({2, 1, 640}, Type::float32, 0)},
                                                  {"c_in", filled({2, 1, 640}, Type::float32, 0)}};
        compareWithPyTorch(state, network, [&] { benchmark::DoNotOptimize(decoder.prediction(input)); });
        return;
    }
    const auto joint = ml::Model::load(folder / std::string(names::jointFile), cpuOnly());
    const ml::DictionaryFeatureProvider input{{"encoder_step", filled({1, 1024, 1}, Type::float32, 0.01)},
                                              {"decoder_step", filled({1, 640, 1}, Type::float32, 0.01)}};
    compareWithPyTorch(state, network, [&] { benchmark::DoNotOptimize(joint.prediction(input)); });
}
BENCHMARK_CAPTURE(BM_TrainedRecogniserForwardVsPyTorch, preprocessor, std::string("preprocessor"))
    ->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TrainedRecogniserForwardVsPyTorch, encoder, std::string("encoder"))
    ->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TrainedRecogniserForwardVsPyTorch, decoder, std::string("decoder"))
    ->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TrainedRecogniserForwardVsPyTorch, joint, std::string("joint"))
    ->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
