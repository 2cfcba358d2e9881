#pragma once
// Planted recordings for the whole-file diarizer and the four scripted models that hear
// them. Every sample holds the set of global speakers talking at that moment as a bit mask
// (speaker k is bit k − 1), so what each model answers follows from its input alone:
//
// - Segmentation: per window, local slots go to the global speakers in order of first
//   appearance; each frame wins the powerset class of its speakers' slots, clearly.
// - FBANK: one feature per segmentation frame, the frame's speaker mask.
// - Embedding: the speaker heard in most of the frames the weights select (among equals, the
//   one heard least outside them); its embedding is `embeddingScale` on axis 16 × (k − 1), so
//   speakers are orthogonal. Speaker `nanSpeaker` answers NaN everywhere; nobody, zeros.
// - PLDA: rho = 2 × the embedding's first 128 values.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Sonvale/Diarizer/Offline/Extraction/OfflineDiarizerModels.hpp"
#include "Tests/Sources/Sonvale/Diarizer/Offline/SyntheticOfflineModels.hpp"
#include "Tests/Support/ModelBundles.hpp"

namespace scenetest {

/// Samples per second of the planted recordings.
constexpr std::int64_t sampleRate = 100;
/// Seconds per analysis window, and the segmentation frames in one.
constexpr double windowSeconds = 2.0;
constexpr std::int64_t framesPerWindow = 20;
constexpr std::int64_t windowSamples = 200;
constexpr std::int64_t samplesPerFrame = windowSamples / framesPerWindow;
constexpr double frameSeconds = windowSeconds / double(framesPerWindow);
constexpr float embeddingScale = 10.0f;
constexpr int nanSpeaker = 7;

/// Windows of 2 s every 0.5 s at 100 Hz; masks need 0.3 s of speech.
inline sonvale::OfflineDiarizerConfig sceneConfig() {
    auto config = sonvale::OfflineDiarizerConfig::defaultConfig();
    config.segmentation.sampleRate = sampleRate;
    config.segmentation.windowDurationSeconds = windowSeconds;
    config.segmentation.stepRatio = 0.25;
    config.embedding.minSegmentDurationSeconds = 0.3;
    return config;
}

struct Turn {
    double start;  // seconds
    double end;
    int speaker;   // 1 ... 7
};

/// `seconds` of audio in which each turn's speaker talks over [start, end).
inline std::vector<float> plantedAudio(double seconds, const std::vector<Turn>& turns) {
    const auto count = static_cast<std::size_t>(std::llround(seconds * double(sampleRate)));
    std::vector<std::uint32_t> masks(count, 0);
    for (const auto& turn : turns) {
        const auto first = static_cast<std::size_t>(std::llround(turn.start * double(sampleRate)));
        const auto last = std::min(count, static_cast<std::size_t>(std::llround(turn.end * double(sampleRate))));
        for (std::size_t i = first; i < last; ++i) masks[i] |= 1u << (turn.speaker - 1);
    }
    return std::vector<float>(masks.begin(), masks.end());
}

inline std::vector<int> speakersOf(float mask) {
    std::vector<int> speakers;
    const auto bits = static_cast<std::uint32_t>(std::lround(mask));
    for (int k = 1; k <= 8; ++k) {
        if (bits & (1u << (k - 1))) speakers.push_back(k);
    }
    return speakers;
}

/// The planted embedding of speaker k (0: nobody).
inline std::vector<float> speakerEmbedding(int speaker) {
    std::vector<float> embedding(256, 0.0f);
    if (speaker == nanSpeaker) std::fill(embedding.begin(), embedding.end(), std::numeric_limits<float>::quiet_NaN());
    else if (speaker > 0) embedding[static_cast<std::size_t>(16 * (speaker - 1))] = embeddingScale;
    return embedding;
}

/// The four scene models in `folder` (bundles named as the model cache names them), their
/// programs registered under names starting with `prefix` while this object lives.
class SceneModels {
public:
    /// `onSegmentationBatch` and `onEmbedding` run inside those predictions (a test may stop
    /// the caller there).
    SceneModels(const std::filesystem::path& folder, const std::string& prefix,
                std::function<void()> onSegmentationBatch = {}, std::function<void()> onEmbedding = {})
        : segmentationCalls_(std::make_shared<offlinetest::CallLog>()),
          embeddingCalls_(std::make_shared<offlinetest::CallLog>()),
          segmentation_(prefix + ".segmentation", segmentationProgram(segmentationCalls_, onSegmentationBatch)),
          fbank_(prefix + ".fbank", fbankProgram()),
          embedding_(prefix + ".embedding", embeddingProgram(embeddingCalls_, onEmbedding)),
          plda_(folder, prefix + ".plda") {
        using FD = ml::FeatureDescription;
        segmentationBundle_ = testsupport::writeModelBundle(
            folder, "Segmentation.mlmodelc", prefix + ".segmentation",
            ml::ModelDescription::make(
                {FD::rangedMultiArray("audio", {{1, 32}, {1, 1}, {windowSamples, windowSamples}})},
                {FD::multiArray("segments", {1, framesPerWindow, 7})}));
        fbankBundle_ = testsupport::writeModelBundle(
            folder, "FBank.mlmodelc", prefix + ".fbank",
            ml::ModelDescription::make({FD::multiArray("audio", {1, 1, windowSamples})},
                                       {FD::multiArray("fbank_features", {1, framesPerWindow})}));
        embeddingBundle_ = testsupport::writeModelBundle(
            folder, "Embedding.mlmodelc", prefix + ".embedding",
            ml::ModelDescription::make({FD::multiArray("fbank_features", {1, framesPerWindow}),
                                        FD::multiArray("weights", {1, framesPerWindow})},
                                       {FD::multiArray("embedding", {1, 256})}));
    }

    sonvale::OfflineDiarizerModels load(double compilationDuration = 0.25) const {
        return sonvale::OfflineDiarizerModels(ml::Model::load(segmentationBundle_), ml::Model::load(fbankBundle_),
                                              ml::Model::load(embeddingBundle_), plda_.load(),
                                              std::vector<double>(128, 1.0), compilationDuration);
    }

    /// Windows the segmentation program saw (its warm-ups included).
    std::size_t segmentedWindows() const { return segmentationCalls_->rows().size(); }
    /// Embedding predictions, warm-ups included.
    std::size_t embeddingRuns() const { return embeddingCalls_->rows().size(); }

private:
    static ml::ProgramFunction segmentationProgram(std::shared_ptr<offlinetest::CallLog> log,
                                                   std::function<void()> onBatch) {
        return [log, onBatch](ml::PredictionContext& context) {
            const auto& audio = context.inputArray("audio");
            const std::int64_t batch = audio.shape()[0];
            auto windows = offlinetest::splitRows(audio, batch);
            log->record(batch, windows);
            if (onBatch) onBatch();
            auto output = context.outputArray("segments", {batch, framesPerWindow, 7}, ml::MultiArrayDataType::float32);
            for (std::int64_t w = 0; w < batch; ++w) {
                std::vector<int> slots;  // global speaker of each local slot
                for (std::int64_t f = 0; f < framesPerWindow; ++f) {
                    int cls = 0;
                    std::vector<int> active;
                    for (int speaker : speakersOf(windows[w][static_cast<std::size_t>(f * samplesPerFrame)])) {
                        auto slot = std::find(slots.begin(), slots.end(), speaker);
                        if (slot == slots.end()) {
                            if (slots.size() == 3) continue;  // a fourth voice is not heard
                            slots.push_back(speaker);
                            slot = slots.end() - 1;
                        }
                        active.push_back(int(slot - slots.begin()));
                    }
                    std::sort(active.begin(), active.end());
                    if (active.size() == 1) cls = 1 + active[0];
                    if (active.size() >= 2) cls = active[0] == 0 ? (active[1] == 1 ? 4 : 5) : 6;
                    for (std::int64_t c = 0; c < 7; ++c) {
                        output.setValue((w * framesPerWindow + f) * 7 + c, c == cls ? 20.0f : 0.0f);
                    }
                }
            }
        };
    }

    static ml::ProgramFunction fbankProgram() {
        return [](ml::PredictionContext& context) {
            auto samples = context.inputArray("audio").toFloatVector();
            auto features = context.outputArray("fbank_features", {1, framesPerWindow}, ml::MultiArrayDataType::float32);
            for (std::int64_t f = 0; f < framesPerWindow; ++f) {
                const auto at = static_cast<std::size_t>(f * samplesPerFrame);
                features.setValue(f, at < samples.size() ? samples[at] : 0.0f);
            }
        };
    }

    static ml::ProgramFunction embeddingProgram(std::shared_ptr<offlinetest::CallLog> log, std::function<void()> onRun) {
        return [log, onRun](ml::PredictionContext& context) {
            auto masks = context.inputArray("fbank_features").toFloatVector();
            auto weights = context.inputArray("weights").toFloatVector();
            log->record(1, {weights});
            if (onRun) onRun();
            // Heard most inside the mask; among equals (overlapped speech), the voice heard
            // least outside it, whose presence the mask matches.
            std::vector<double> heard(9, 0.0), outside(9, 0.0);
            for (std::size_t f = 0; f < weights.size() && f < masks.size(); ++f) {
                for (int speaker : speakersOf(masks[f])) {
                    (weights[f] > 0.5f ? heard : outside)[static_cast<std::size_t>(speaker)] += 1.0;
                }
            }
            int speaker = 0;
            for (int k = 1; k <= 8; ++k) {
                const auto i = static_cast<std::size_t>(k), best = static_cast<std::size_t>(speaker);
                if (heard[i] > heard[best] || (heard[i] > 0 && heard[i] == heard[best] && outside[i] < outside[best])) {
                    speaker = k;
                }
            }
            auto values = speakerEmbedding(speaker);
            auto embedding = context.outputArray("embedding", {1, 256}, ml::MultiArrayDataType::float32);
            for (std::size_t i = 0; i < values.size(); ++i) embedding.setValue(std::int64_t(i), values[i]);
        };
    }

    std::shared_ptr<offlinetest::CallLog> segmentationCalls_;
    std::shared_ptr<offlinetest::CallLog> embeddingCalls_;
    testsupport::ScopedProgram segmentation_;
    testsupport::ScopedProgram fbank_;
    testsupport::ScopedProgram embedding_;
    offlinetest::PldaModel plda_;
    std::filesystem::path segmentationBundle_;
    std::filesystem::path fbankBundle_;
    std::filesystem::path embeddingBundle_;
};

}  // namespace scenetest
