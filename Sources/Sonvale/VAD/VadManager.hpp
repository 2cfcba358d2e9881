#pragma once
// The engine's voice activity detector: one loaded copy of the voice detection network,
// turning 16 kHz mono audio into a speech probability per chunk of 4096 samples (256 ms)
// while the network's recurrent state travels from chunk to chunk in VadState values.
// Offline segmentation (VadManagerSegmentation.cpp) and streaming speech events
// (VadManagerStreaming.cpp) are further operations of the same object.
//
// The manager keeps nothing per run, so independent runs and streams may interleave on one
// manager as long as each passes its own state. Model runs are serialised (they share three
// pooled input arrays); the model is never replaced after construction.
//
// This file's .cpp is the only place that knows the network's feature names.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonvale/DownloadUtils.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/Arrays/ANEMemoryOptimizer.hpp"
#include "Sonvale/Shared/Audio/AudioConverter.hpp"
#include "Sonvale/VAD/VadTypes.hpp"

namespace sonvale {

class VadManager {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int chunkSize = 4096;

    using ProgressHandler = DownloadUtils::ProgressHandler;

    /// Loads the model from the default folder (Application Support "Sonvale/Models"),
    /// downloading it first when missing. Throws what the loader throws, or
    /// VadError.modelLoadingFailed when the loaded set lacks the model.
    explicit VadManager(VadConfig config = VadConfig::defaultConfig(), const ProgressHandler& progressHandler = {});
    /// The same with modelDirectory as base folder: the model lives in
    /// modelDirectory/"Models"/"silero-vad-coreml".
    VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
               const ProgressHandler& progressHandler = {});
    /// Uses the given model; touches no file.
    VadManager(VadConfig config, ml::Model vadModel);

    VadManager(const VadManager&) = delete;
    VadManager& operator=(const VadManager&) = delete;

    bool isAvailable() const { return vadModel_.has_value(); }
    const VadConfig& currentConfig() const { return config_; }

    // --- Chunk inference ---

    /// One inference. The chunk is cut or extended (by repeating its last sample; an empty
    /// chunk becomes zeros) to 4096 samples. Without a state the run starts from
    /// VadState::initial(). Throws VadError (notInitialized, modelProcessingFailed).
    VadResult processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState = std::nullopt);
    /// The whole audio (16 kHz mono) as consecutive 4096-sample chunks from a fresh state,
    /// one result per chunk. Empty audio gives no results without touching the model.
    std::vector<VadResult> process(std::span<const float> samples);
    /// Converts the buffer to 16 kHz mono first; conversion errors pass unchanged.
    std::vector<VadResult> process(const avf::PCMBuffer& buffer);
    /// Reads and converts the file first; conversion errors pass unchanged.
    std::vector<VadResult> process(const std::filesystem::path& url);

    // --- Offline segmentation ---

    /// Speech segments of the audio: process, then segmentSpeech(from results).
    /// Throws std::invalid_argument for a configuration outside its ranges.
    std::vector<VadSegment> segmentSpeech(std::span<const float> samples,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());
    /// Segments of results the caller already has, taken as consecutive 4096-sample chunks
    /// from sample 0 of audio totalSamples long.
    std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig()) const;
    /// The same segments as copies of the samples they cover.
    std::vector<std::vector<float>> segmentSpeechAudio(
        std::span<const float> samples, const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());

    // --- Streaming ---

    /// A fresh stream: zero model state, not triggered, nothing processed.
    VadStreamState makeStreamState() const { return VadStreamState::initial(); }
    /// One streamed chunk (normally 4096 samples; other lengths advance the sample counter
    /// by their true length). At most one event. On failure the caller's state stays valid.
    VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig(),
                                          bool returnSeconds = false, int timeResolution = 1);

private:
    struct SampleRange {
        std::int64_t start;
        std::int64_t end;
    };

    void loadUnifiedModel(const std::optional<std::filesystem::path>& baseDirectory,
                          const ProgressHandler& progressHandler);
    static std::filesystem::path getDefaultBaseDirectory();
    std::tuple<float, std::vector<float>, std::vector<float>> processUnifiedModel(std::span<const float> chunk,
                                                                                  const VadState& state,
                                                                                  const ml::Model& model);
    static std::optional<ml::MultiArray> featureValue(const ml::FeatureProvider& provider,
                                                      const std::vector<std::string>& matchingSubstrings);
    std::vector<VadResult> processAudioSamples(std::span<const float> samples);

    /// Speech ranges in samples, padded and clamped to the audio.
    std::vector<SampleRange> segmentSampleRanges(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                                 const VadSegmentationConfig& config) const;
    static std::vector<SampleRange> detectSpeechSampleRanges(const std::vector<float>& probabilities,
                                                             std::int64_t audioLengthSamples, float threshold,
                                                             const VadSegmentationConfig& config);
    /// Seconds to a sample count, in double precision, converted toward zero.
    static std::int64_t samplesFromSeconds(double seconds);

    AppLogger logger_{"VadManager"};
    VadConfig config_;
    AudioConverter audioConverter_;
    ANEMemoryOptimizer memoryOptimizer_;
    std::optional<ml::Model> vadModel_;
    std::mutex runLock_;  // one model run at a time: the three pooled input arrays are shared
};

}  // namespace sonvale
