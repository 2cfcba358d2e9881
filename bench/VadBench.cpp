// The voice detector on the real network, pinned to one core: an hour of audio through
// VadManager::process, reported as seconds of audio per second, against the network's own
// arithmetic over the same chunks (the bundle's operations called as kernels directly on
// preallocated buffers, with the bundle's weights), timed in the same run. The ratio is what
// the runtime (interpreter, feature checks, pooled inputs, state copies) costs on top.
//
// And against a peer: PyTorch running the same network on the same weights and audio
// (tools/vad_torch_peer.py, a child process on the same core kept for the run), rounds
// alternating, each timed in processor seconds of its own process. process_over_torch below 1:
// the engine is faster. PyTorch is slow on chunks this small, so the peer rounds take the
// first VAD_PEER_SECONDS of the audio (default 300).
//
//   build/bench/sonvale_bench --benchmark_filter=Vad
//
// VAD_BENCH_SECONDS shortens the audio (default 3600); VAD_BENCH_ROUNDS sets the rounds
// (default 3). Without the converted bundle (scripts/setup makes it) or PyTorch
// (scripts/setup-bench) the benchmark fails and the run exits non-zero.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sched.h>
#include <unistd.h>

#include "Platform/ML/MIL/Kernels/Convolution.hpp"
#include "Platform/ML/MIL/Kernels/MatrixProduct.hpp"
#include "Platform/ML/MIL/Kernels/Recurrent.hpp"
#include "Sonvale/ModelNames.hpp"
#include "Sonvale/VAD/VadManager.hpp"
#include "RatioRounds.hpp"
#include "ReferenceProcess.hpp"
#include "Tests/Support/SetupCache.hpp"

extern "C" void openblas_set_num_threads(int threads);

// The cases of this file, apart from those of the other files of the benchmark program.
namespace vad_bench {

namespace k = ml::mil::kernels;

std::filesystem::path bundlePath() {
    return testsupport::setupCacheFolder() / "vad" / "Models" / "silero-vad-coreml" / std::string(sonvale::ModelNames::VAD::sileroVadFile);
}

int environmentInt(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::max(1, std::atoi(value)) : fallback;
}

/// The blobs of weights/weight.bin in file order (as the converter declares them).
std::vector<std::vector<char>> readBlobs(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<char>> blobs;
    std::uint32_t count = 0;
    std::memcpy(&count, bytes.data(), 4);
    std::size_t record = 64;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint64_t size = 0, offset = 0;
        std::memcpy(&size, bytes.data() + record + 8, 8);
        std::memcpy(&offset, bytes.data() + record + 16, 8);
        blobs.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                           bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
        record = (offset + size + 63) / 64 * 64;
    }
    return blobs;
}

/// The decoder's one bias: the converter writes it inline in the program text, not in
/// weight.bin. NaN when the text has none where the converter puts it.
float decoderBias(const std::filesystem::path& bundle) {
    std::ifstream in(bundle / "model.mil");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string marker = "decoder_logits = linear(bias = tensor<fp32, [1]>([";
    const auto at = text.find(marker);
    if (at == std::string::npos) return std::nanf("");
    return std::strtof(text.c_str() + at + marker.size(), nullptr);
}

/// The network's arithmetic for one chunk, kernels only, every buffer made once.
class NetworkArithmetic {
public:
    explicit NetworkArithmetic(const std::filesystem::path& bundle) : blobs_(readBlobs(bundle / "weights" / "weight.bin")) {
        auto floats = [&](std::size_t i) { return reinterpret_cast<const float*>(blobs_.at(i).data()); };
        index_ = reinterpret_cast<const std::int32_t*>(blobs_.at(0).data());
        basis_ = floats(1);
        for (int layer = 0; layer < 4; ++layer) {
            encoderWeight_[layer] = floats(2 + 2 * layer);
            encoderBias_[layer] = floats(3 + 2 * layer);
        }
        lstm_ = {floats(10), floats(11), floats(12), nullptr};
        decoderWeight_ = floats(13);
        decoderBias_ = decoderBias(bundle);
        stft_ = k::convGeometry({8, 1, 640}, {258, 1, 256}, 1, {128}, {1}, k::ConvPadType::valid, {});
        const std::int64_t channels[] = {129, 128, 64, 64, 128};
        const std::int64_t strides[] = {1, 2, 2, 1};
        std::int64_t length = 4;
        for (int layer = 0; layer < 4; ++layer) {
            encoder_[layer] = k::convGeometry({8, channels[layer], length}, {channels[layer + 1], channels[layer], 3}, 1,
                                              {strides[layer]}, {1}, k::ConvPadType::custom, {1, 1});
            length = encoder_[layer].outWidth;
        }
        frames_.resize(8 * 640);
        spectrum_.resize(8 * 258 * 4);
        magnitude_.resize(8 * 129 * 4);
        for (auto& buffer : activations_) buffer.resize(8 * 128 * 4);
        sequence_.resize(8 * 128);
    }

    float run(const float* audio4160, float* hidden, float* cell) {
        for (std::size_t i = 0; i < frames_.size(); ++i) frames_[i] = audio4160[index_[i]];
        k::conv(stft_, frames_.data(), basis_, nullptr, spectrum_.data());
        for (int w = 0; w < 8; ++w) {
            for (int f = 0; f < 129 * 4; ++f) {
                const float re = spectrum_[w * 258 * 4 + f], im = spectrum_[w * 258 * 4 + 129 * 4 + f];
                magnitude_[w * 129 * 4 + f] = std::sqrt(re * re + im * im);
            }
        }
        const float* x = magnitude_.data();
        for (int layer = 0; layer < 4; ++layer) {
            float* out = activations_[layer % 2].data();
            k::conv(encoder_[layer], x, encoderWeight_[layer], encoderBias_[layer], out);
            const auto n = k::elementCount(encoder_[layer].outputDims());
            for (std::int64_t i = 0; i < n; ++i) out[i] = std::max(out[i], 0.0f);
            x = out;
        }
        k::LstmOptions options;
        options.steps = 8;
        options.batch = 1;
        options.inputSize = 128;
        options.hiddenSize = 128;
        options.outputSequence = true;
        k::lstm(options, x, hidden, cell, lstm_, nullptr, sequence_.data(), hidden, cell);
        for (auto& value : sequence_) value = std::max(value, 0.0f);
        float logits[8];
        k::linear(sequence_.data(), 8, 128, decoderWeight_, 1, &decoderBias_, logits);
        float best = 0;
        for (float logit : logits) best = std::max(best, 1.0f / (1.0f + std::exp(-logit)));
        return best;
    }

private:
    std::vector<std::vector<char>> blobs_;
    const std::int32_t* index_ = nullptr;
    const float* basis_ = nullptr;
    const float* encoderWeight_[4] = {};
    const float* encoderBias_[4] = {};
    k::LstmWeights lstm_;
    const float* decoderWeight_ = nullptr;
    float decoderBias_ = 0;
    k::ConvGeometry stft_;
    k::ConvGeometry encoder_[4];
    std::vector<float> frames_, spectrum_, magnitude_, sequence_;
    std::vector<float> activations_[2];
};

/// Noise with voiced bursts, so the network sees both speech-like and quiet chunks.
std::vector<float> makeAudio(std::size_t samples) {
    std::vector<float> audio(samples);
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const bool voiced = std::fmod(t, 3.0) < 1.2;
        double value = noise(random);
        if (voiced) {
            for (int harmonic = 1; harmonic < 12; ++harmonic) value += 0.05 / harmonic * std::sin(2 * M_PI * 140 * harmonic * t);
        }
        audio[i] = static_cast<float>(value);
    }
    return audio;
}

void BM_VadProcessOneHourOnOneCore(benchmark::State& state) {
    const auto bundle = bundlePath();
    if (!std::filesystem::exists(bundle / "model.mil")) {
        benchratio::missingReference(state, "the converted voice detection bundle is absent (scripts/setup makes it)");
        for (auto _ : state) {
        }
        return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof(one), &one);
    openblas_set_num_threads(1);  // its own threads would share the one core

    const int seconds = environmentInt("VAD_BENCH_SECONDS", 3600);
    const int rounds = environmentInt("VAD_BENCH_ROUNDS", 3);
    const auto audio = makeAudio(static_cast<std::size_t>(seconds) * 16000);
    sonvale::VadManager manager(sonvale::VadConfig::defaultConfig(), ml::Model::load(bundle));
    NetworkArithmetic network(bundle);
    if (std::isnan(decoderBias(bundle))) {
        state.SkipWithError("the bundle's program has no decoder bias where the converter writes it");
        return;
    }
    const std::size_t chunks = (audio.size() + 4095) / 4096;

    std::vector<double> speeds, ratios, shares;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            auto start = std::chrono::steady_clock::now();
            const auto results = manager.process(audio);
            const double runtime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            benchmark::DoNotOptimize(results.data());

            std::vector<float> input(4160, 0.0f), hidden(128, 0.0f), cell(128, 0.0f);
            float sink = 0;
            start = std::chrono::steady_clock::now();
            for (std::size_t c = 0; c < chunks; ++c) {
                const std::size_t begin = c * 4096, length = std::min<std::size_t>(4096, audio.size() - begin);
                std::copy_n(input.end() - 64, 64, input.begin());
                std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(begin), length, input.begin() + 64);
                std::fill(input.begin() + 64 + static_cast<std::ptrdiff_t>(length), input.end(), audio[begin + length - 1]);
                sink += network.run(input.data(), hidden.data(), cell.data());
            }
            const double arithmetic = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            benchmark::DoNotOptimize(sink);
            speeds.push_back(seconds / runtime);
            ratios.push_back(runtime / arithmetic);
            shares.push_back((runtime - arithmetic) / runtime);
        }
    }
    const auto speed = benchratio::spreadOf(speeds), ratio = benchratio::spreadOf(ratios), share = benchratio::spreadOf(shares);
    state.counters["audio_s_per_s_min"] = speed.min;
    state.counters["audio_s_per_s_median"] = speed.median;
    state.counters["audio_s_per_s_max"] = speed.max;
    state.counters["process_over_arithmetic_min"] = ratio.min;
    state.counters["process_over_arithmetic_median"] = ratio.median;
    state.counters["process_over_arithmetic_max"] = ratio.max;
    state.counters["runtime_share_median"] = share.median;
    state.counters["chunks"] = static_cast<double>(chunks);

    // The peer: the same network in PyTorch on the first VAD_PEER_SECONDS of the audio.
    const int peerSeconds = std::min(seconds, environmentInt("VAD_PEER_SECONDS", 300));
    const std::vector<float> peerAudio(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(peerSeconds) * 16000);
    const auto audioFile = std::filesystem::temp_directory_path() / ("vad-peer-" + std::to_string(getpid()) + ".f32");
    std::ofstream(audioFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(peerAudio.data()), static_cast<std::streamsize>(peerAudio.size() * sizeof(float)));
    benchref::ReferenceProcess torch({"/usr/bin/python3", std::string(SONVALE_TOOLS_DIR) + "/vad_torch_peer.py", bundle.string(),
                                      audioFile.string()});
    if (!torch.waitFor("ready")) {
        std::filesystem::remove(audioFile);
        benchratio::missingReference(state, "PyTorch peer did not start (/usr/bin/python3 with python3-torch; scripts/setup-bench)");
        return;
    }
    std::vector<double> peerRatios;
    double ourSum = 0, torchSum = 0;
    for (int round = 0; round < rounds; ++round) {
        const double start = benchratio::processSeconds();
        const auto results = manager.process(peerAudio);
        const double engine = benchratio::processSeconds() - start;
        const auto answer = torch.ask("round");
        double torchSeconds = 0;
        if (!answer || std::sscanf(answer->c_str(), "%lf %lf", &torchSeconds, &torchSum) != 2 || torchSeconds <= 0) {
            std::filesystem::remove(audioFile);
            benchratio::missingReference(state, "PyTorch peer stopped answering");
            return;
        }
        ourSum = 0;
        for (const auto& result : results) ourSum += result.probability;
        peerRatios.push_back(engine / torchSeconds);
    }
    std::filesystem::remove(audioFile);
    benchratio::report(state, "process_over_torch", benchratio::spreadOf(peerRatios), rounds);
    // The chunks' summed speech probabilities of each side, and of the network's arithmetic
    // above: PyTorch's equals the arithmetic's when the peer runs the same network.
    std::vector<float> input(4160, 0.0f), hidden(128, 0.0f), cell(128, 0.0f);
    double arithmeticSum = 0;
    for (std::size_t begin = 0; begin < peerAudio.size(); begin += 4096) {
        const std::size_t length = std::min<std::size_t>(4096, peerAudio.size() - begin);
        std::copy_n(input.end() - 64, 64, input.begin());
        std::copy_n(peerAudio.begin() + static_cast<std::ptrdiff_t>(begin), length, input.begin() + 64);
        std::fill(input.begin() + 64 + static_cast<std::ptrdiff_t>(length), input.end(), peerAudio[begin + length - 1]);
        arithmeticSum += network.run(input.data(), hidden.data(), cell.data());
    }
    state.counters["engine_probability_sum"] = ourSum;
    state.counters["arithmetic_probability_sum"] = arithmeticSum;
    state.counters["torch_probability_sum"] = torchSum;
    // All three run one network on the same chunks: sums apart by more than rounding mean
    // one of them computes something else, and its times compare nothing.
    const double tolerance = 1e-4 * std::max(1.0, arithmeticSum);
    if (std::abs(ourSum - arithmeticSum) > tolerance || std::abs(torchSum - arithmeticSum) > tolerance) {
        state.SkipWithError("the engine, the kernels and PyTorch disagree on the speech probabilities");
    }
}
BENCHMARK(BM_VadProcessOneHourOnOneCore)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace vad_bench
