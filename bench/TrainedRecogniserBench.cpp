// The small recogniser trained on synthesised speech (tools/asr_train): the real-time factor
// of AsrManager on 60 s of held-out speech, and each network's forward pass in the
// interpreter against PyTorch's on the same weights and thread count. PyTorch runs in a
// child process kept for the whole run (tools/asr_train/time_torch.py --serve), and each
// round (one benchmark iteration) times ours and then PyTorch's, in processor seconds of
// each process; ratio_{min,median,max} are ours / PyTorch's over the rounds. Without Debian's
// python3 and torch (scripts/setup-bench) the comparison fails and the run exits non-zero.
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

#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "RatioRounds.hpp"
#include "ReferenceProcess.hpp"
#include "Sonvale/ASR/AsrManager.hpp"
#include "Sonvale/ASR/AsrModelVersion.hpp"
#include "Sonvale/ASR/AsrModels.hpp"
#include "Sonvale/ASR/Core/ASRConstants.hpp"
#include "Sonvale/ModelNames.hpp"
#include "Tests/Support/Speech/RecognitionFixtures.hpp"

// The cases of this file, apart from those of the other files of the benchmark program.
namespace trained_recogniser_bench {

namespace fs = std::filesystem;
using testsupport::cpuOnly;
using testsupport::readSamples;

fs::path repositoryFolder() {
    return fs::path(SYNTH_ASR_MODELS_DIR) / std::string(sonvale::cacheFolderName(sonvale::AsrModelVersion::v3));
}

int threadCount() {
    const char* value = std::getenv("OPENBLAS_NUM_THREADS");
    const int threads = value ? std::atoi(value) : 1;
    return threads > 0 ? threads : 1;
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

// PyTorch on the same weights, kept running for the whole run (tools/asr_train/time_torch.py
// --serve) so that its rounds alternate with ours.
benchref::ReferenceProcess& pytorch() {
    static benchref::ReferenceProcess process({"/usr/bin/python3", (fs::path(SYNTH_ASR_TOOLS) / "time_torch.py").string(),
                                               SYNTH_ASR_WEIGHTS, "--threads", std::to_string(threadCount()), "--serve"});
    return process;
}

bool pytorchReady() {
    static const bool ready = [] {
        auto& process = pytorch();
        return process.running() && process.waitFor("ready") && process.askNumber("joint 1").has_value();
    }();
    return ready;
}

ml::MultiArray filled(const ml::Shape& shape, ml::MultiArrayDataType type, double value) {
    ml::MultiArray array(shape, type);
    for (std::int64_t i = 0; i < array.count(); ++i) array.setValue(i, value);
    return array;
}

// Rounds alternating between our forward pass and PyTorch's on the same network, each round
// `count` passes timed in processor seconds of the process that runs them. The ratio is ours
// over PyTorch's, per round.
void compareWithPyTorch(benchmark::State& state, const std::string& network, const std::function<void()>& forward,
                        int count) {
    if (!pytorchReady()) {
        benchratio::missingReference(state, "PyTorch (Debian's /usr/bin/python3 with python3-torch and python3-torchaudio; "
                                            "scripts/setup-bench)");
        for (auto _ : state) {
        }
        return;
    }
    forward();  // warm-up, as the reference has
    std::vector<double> ours, theirs, ratios;
    bool failed = false;
    for (auto _ : state) {
        const double start = benchratio::processSeconds();
        for (int i = 0; i < count; ++i) forward();
        const double own = (benchratio::processSeconds() - start) / count;
        const auto reference = pytorch().askNumber(network + " " + std::to_string(count));
        if (!reference || *reference <= 0) {
            failed = true;
            break;
        }
        ours.push_back(own * 1000.0);
        theirs.push_back(*reference * 1000.0);
        ratios.push_back(own / *reference);
    }
    if (failed || ratios.empty()) {
        benchratio::missingReference(state, "PyTorch stopped answering");
        return;
    }
    const int rounds = static_cast<int>(ratios.size());
    benchratio::report(state, "ratio", benchratio::spreadOf(ratios), rounds);
    benchratio::report(state, "ms", benchratio::spreadOf(ours), rounds);
    benchratio::report(state, "torch_ms", benchratio::spreadOf(theirs), rounds);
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
            compareWithPyTorch(state, network, [&] { benchmark::DoNotOptimize(preprocessor.prediction(input)); }, 2);
            return;
        }
        const auto features = preprocessor.prediction(input);
        const auto encoder = ml::Model::load(folder / std::string(names::encoderFile), cpuOnly());
        compareWithPyTorch(state, network, [&] { benchmark::DoNotOptimize(encoder.prediction(features)); }, 2);
        return;
    }
    if (network == "decoder") {
        const auto decoder = ml::Model::load(folder / std::string(names::decoderFile), cpuOnly());
        const ml::DictionaryFeatureProvider input{{"targets", filled({1, 1}, Type::int32, 3)},
                                                  {"target_length", filled({1}, Type::int32, 1)},
                                                  {"h_in", filled({2, 1, 640}, Type::float32, 0)},
                                                  {"c_in", filled({2, 1, 640}, Type::float32, 0)}};
        compareWithPyTorch(state, network, [&] { benchmark::DoNotOptimize(decoder.prediction(input)); }, 50);
        return;
    }
    const auto joint = ml::Model::load(folder / std::string(names::jointFile), cpuOnly());
    const ml::DictionaryFeatureProvider input{{"encoder_step", filled({1, 1024, 1}, Type::float32, 0.01)},
                                              {"decoder_step", filled({1, 640, 1}, Type::float32, 0.01)}};
    compareWithPyTorch(state, network, [&] { benchmark::DoNotOptimize(joint.prediction(input)); }, 50);
}
BENCHMARK_CAPTURE(BM_TrainedRecogniserForwardVsPyTorch, preprocessor, std::string("preprocessor"))
    ->Iterations(11)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TrainedRecogniserForwardVsPyTorch, encoder, std::string("encoder"))
    ->Iterations(11)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TrainedRecogniserForwardVsPyTorch, decoder, std::string("decoder"))
    ->Iterations(11)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_TrainedRecogniserForwardVsPyTorch, joint, std::string("joint"))
    ->Iterations(11)->Unit(benchmark::kMicrosecond);

}  // namespace trained_recogniser_bench
