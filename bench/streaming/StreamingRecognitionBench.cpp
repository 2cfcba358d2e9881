// A live stream of 15 and of 60 minutes through the streaming recogniser whose batch
// recogniser costs nothing: what remains is the recogniser's own work (queue, conversion,
// window planning and buffer trimming, token lists, transcripts, updates). Reported against
// references measured in the same round:
//   time_ratio_60_15   time of the 60-minute stream / the 15-minute one (4 when linear)
//   peak_ratio_60_15   peak heap of the 60-minute stream / the 15-minute one (about 1 when
//                      nothing grows with the stream's length but its text)
//   stream_vs_push     time of the 60-minute stream / the time just to push its buffers
// The feeder pushes 100 ms buffers and, like a live source, never runs more than one window
// ahead of the recogniser (it waits for the window's update).
//
//   build/bench/sonvale_streaming_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "Sonvale/ASR/Streaming/StreamingAsrManager.hpp"

namespace {

std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};

void countAllocation(void* pointer) {
    if (!pointer) return;
    const auto size = static_cast<long long>(malloc_usable_size(pointer));
    const long long now = liveBytes.fetch_add(size) + size;
    long long peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace

void* operator new(std::size_t size) {
    void* pointer = std::malloc(size ? size : 1);
    if (!pointer) throw std::bad_alloc();
    countAllocation(pointer);
    return pointer;
}
void operator delete(void* pointer) noexcept {
    if (!pointer) return;
    liveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(pointer)));
    std::free(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }

namespace {

using sonvale::AudioSource;
using sonvale::StreamingAsrConfig;
using sonvale::StreamingAsrManager;

constexpr int bufferSamples = 1600;  // 100 ms
constexpr int tokensPerWindow = 30;  // about 2.7 tokens a second of speech

class ZeroCostRecognizer final : public sonvale::StreamingChunkRecognizer {
public:
    void resetDecoderState(AudioSource) override {}
    sonvale::StreamingChunkResult transcribeStreamingChunk(const std::vector<float>&, AudioSource,
                                                           const std::vector<int>&, bool, int, bool) override {
        sonvale::StreamingChunkResult result;
        for (int i = 0; i < tokensPerWindow; ++i) {
            result.tokens.push_back(i + 1);
            result.timestamps.push_back(i * 4);
            result.confidences.push_back(0.9f);
        }
        return result;
    }
    std::string text(const std::vector<int>& tokens) const override { return std::string(tokens.size() * 4, 'a'); }
    std::vector<sonvale::TokenTiming> createTokenTimings(const std::vector<int>& tokens, const std::vector<int>& frames,
                                                         const std::vector<float>& confidences) const override {
        std::vector<sonvale::TokenTiming> timings;
        for (std::size_t i = 0; i < tokens.size(); ++i)
            timings.push_back({" aaa", tokens[i], frames[i] * 0.08, frames[i] * 0.08 + 0.08, confidences[i]});
        return timings;
    }
};

avf::PCMBuffer hundredMilliseconds() {
    const auto format = avf::AudioFormat::make(avf::CommonFormat::pcmFormatFloat32, 16000, 1, false);
    auto buffer = avf::PCMBuffer::make(*format, bufferSamples);
    std::fill(buffer->floatChannelData()[0], buffer->floatChannelData()[0] + bufferSamples, 0.01f);
    buffer->setFrameLength(bufferSamples);
    return std::move(*buffer);
}

struct Measurement {
    double seconds = 0;
    long long peak = 0;
};

// One stream of `minutes`; with `recognise` false the buffers are pushed into a stream
// whose input is already closed (the cost of handing the audio over, nothing else).
Measurement stream(int minutes, bool recognise) {
    const avf::PCMBuffer buffer = hundredMilliseconds();
    const StreamingAsrConfig config = StreamingAsrConfig::streaming();
    const long long chunk = config.chunkSamples(), right = config.rightContextSamples();
    const long long total = minutes * 60LL * 16000;

    peakBytes = liveBytes.load();
    const long long before = liveBytes.load();
    const auto began = std::chrono::steady_clock::now();
    {
        StreamingAsrManager manager(config, 3600.0);
        auto updates = manager.transcriptionUpdates();
        if (recognise)
            manager.start([] { return std::make_unique<ZeroCostRecognizer>(); }, AudioSource::microphone);
        else
            manager.cancel();
        long long received = 0;
        for (long long pushed = 0; pushed < total; pushed += bufferSamples) {
            manager.streamAudio(buffer);
            const long long windows = pushed + bufferSamples >= chunk + right
                                          ? (pushed + bufferSamples - chunk - right) / chunk + 1
                                          : 0;
            while (recognise && received + 1 < windows && updates.next()) ++received;
        }
        benchmark::DoNotOptimize(manager.finish());
    }
    Measurement measurement;
    measurement.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    measurement.peak = peakBytes.load() - before;
    return measurement;
}

void BM_LiveStreamZeroCostRecognizer(benchmark::State& state) {
    Measurement quarter, hour, push;
    for (auto _ : state) {
        quarter = stream(15, true);
        hour = stream(60, true);
        push = stream(60, false);
        state.SetIterationTime(hour.seconds);
    }
    state.counters["time_ratio_60_15"] = hour.seconds / quarter.seconds;
    state.counters["peak_ratio_60_15"] = double(hour.peak) / double(quarter.peak);
    state.counters["stream_vs_push"] = hour.seconds / push.seconds;
    state.counters["hour_s"] = hour.seconds;
    state.counters["push_hour_s"] = push.seconds;
    state.counters["hour_peak_MB"] = double(hour.peak) / 1e6;
    state.counters["quarter_peak_MB"] = double(quarter.peak) / 1e6;
}

double minimum(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }
double maximum(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

BENCHMARK(BM_LiveStreamZeroCostRecognizer)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", minimum)
    ->ComputeStatistics("max", maximum);

}  // namespace

BENCHMARK_MAIN();
