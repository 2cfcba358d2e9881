#pragma once
// Synthetic segmentation and embedding models for the online diarizer's tests, run through
// real bundle folders.
//
// The "speaker world" encodes who talks in the audio itself: a sample value of 0 is
// silence, a whole number k ≥ 1 is speaker k talking, and 100 × a + b is speakers a and b
// talking at once. Its segmentation model reads one sample per frame, gives the window's
// speakers local slots in order of first appearance (so one voice may take different slots
// in different windows) and answers the matching powerset class. Its embedding model reads
// the samples of the frames its mask selects and answers 5 × the unit vector of the speaker
// found there (norm 5), or nothing recognisable (zeros) for silence.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/PredictionContext.hpp"
#include "Tests/Support/ModelBundles.hpp"

namespace diarizertest {

inline constexpr std::int64_t window = 160000;
inline constexpr std::int64_t frameCount = 589;
inline constexpr float embeddingNorm = 5.0f;

inline ml::ModelDescription segmentationDescription() {
    return ml::ModelDescription::make({ml::FeatureDescription::multiArray("audio", {1, 1, window})},
                                      {ml::FeatureDescription::multiArray("segments", {1, frameCount, 7})});
}

inline ml::ModelDescription embeddingDescription() {
    return ml::ModelDescription::make(
        {ml::FeatureDescription::multiArray("waveform", {3, window}),
         ml::FeatureDescription::rangedMultiArray("mask", {{3, 3}, {1, -1}})},
        {ml::FeatureDescription::multiArray("embedding", {3, 256})});
}

/// The sample a frame is judged by: the middle of the frame on the pipeline's grid of
/// 0.016875 s (270 samples) per frame, or of the frame's share of the window for other
/// frame counts.
inline std::int64_t sampleOfFrame(std::int64_t frame, std::int64_t frames = frameCount) {
    if (frames == frameCount) return frame * 270 + 135;
    return (2 * frame + 1) * window / (2 * frames);
}

/// Speakers coded by one sample value (see above).
inline std::vector<int> speakersOf(float value) {
    const int code = static_cast<int>(std::lround(value));
    if (code <= 0) return {};
    if (code >= 100) return {code / 100, code % 100};
    return {code};
}

/// Powerset class of a set of local slots.
inline int powersetClass(std::vector<int> slots) {
    std::sort(slots.begin(), slots.end());
    if (slots.empty()) return 0;
    if (slots.size() == 1) return 1 + slots[0];
    if (slots[0] == 0) return slots[1] == 1 ? 4 : 5;
    return 6;
}

inline void speakerWorldSegmentation(ml::PredictionContext& context) {
    const ml::MultiArray& audio = context.inputArray("audio");
    const float* samples = audio.data<float>();
    ml::MultiArray output = context.outputArray("segments", {1, frameCount, 7}, ml::MultiArrayDataType::float32);
    float* scores = output.data<float>();
    std::fill(scores, scores + frameCount * 7, -5.0f);
    std::map<int, int> slots;  // speaker -> local slot, by first appearance in this window
    for (std::int64_t f = 0; f < frameCount; ++f) {
        std::vector<int> local;
        for (int speaker : speakersOf(samples[sampleOfFrame(f)])) {
            if (!slots.contains(speaker) && slots.size() < 3) slots.emplace(speaker, static_cast<int>(slots.size()));
            if (slots.contains(speaker)) local.push_back(slots.at(speaker));
        }
        scores[f * 7 + powersetClass(local)] = -0.1f;  // log-probabilities: the largest wins
    }
}

/// Counts predictions of the embedding model (shared by every bundle running it).
inline std::atomic<int>& embeddingCalls() {
    static std::atomic<int> calls{0};
    return calls;
}

inline void speakerWorldEmbedding(ml::PredictionContext& context) {
    ++embeddingCalls();
    const ml::MultiArray& waveform = context.inputArray("waveform");
    const ml::MultiArray& mask = context.inputArray("mask");
    const std::int64_t maskLength = mask.shape()[1];
    const float* samples = waveform.data<float>();
    const float* weights = mask.data<float>();
    std::map<int, int> votes;
    for (std::int64_t f = 0; f < maskLength; ++f) {
        if (weights[f] <= 0) continue;
        for (int speaker : speakersOf(samples[sampleOfFrame(f, maskLength)])) ++votes[speaker];
    }
    ml::MultiArray output = context.outputArray("embedding", {3, 256}, ml::MultiArrayDataType::float32);
    float* embedding = output.data<float>();
    std::fill(embedding, embedding + 3 * 256, 0.0f);
    const auto best = std::max_element(votes.begin(), votes.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    if (best != votes.end()) embedding[best->first % 256] = embeddingNorm;
}

/// Registers both programs and writes their bundles into a folder.
class SpeakerWorld {
public:
    explicit SpeakerWorld(const std::filesystem::path& folder)
        : segmentationProgram_("test.diarizer.world.segmentation", speakerWorldSegmentation, segmentationDescription()),
          embeddingProgram_("test.diarizer.world.embedding", speakerWorldEmbedding, embeddingDescription()),
          segmentationBundle_(testsupport::writeModelBundle(folder, "pyannote_segmentation.mlmodelc",
                                                            "test.diarizer.world.segmentation",
                                                            segmentationDescription())),
          embeddingBundle_(testsupport::writeModelBundle(folder, "wespeaker_v2.mlmodelc", "test.diarizer.world.embedding",
                                                         embeddingDescription())) {}

    const std::filesystem::path& segmentationBundle() const { return segmentationBundle_; }
    const std::filesystem::path& embeddingBundle() const { return embeddingBundle_; }

private:
    testsupport::ScopedProgram segmentationProgram_;
    testsupport::ScopedProgram embeddingProgram_;
    std::filesystem::path segmentationBundle_;
    std::filesystem::path embeddingBundle_;
};

/// Audio of `seconds` at 16 kHz where speaker codes fill the given second ranges.
struct Turn {
    double start;
    double end;
    float code;
};
inline std::vector<float> speakerAudio(double seconds, const std::vector<Turn>& turns) {
    std::vector<float> audio(static_cast<std::size_t>(seconds * 16000), 0.0f);
    for (const auto& turn : turns) {
        const auto from = static_cast<std::size_t>(turn.start * 16000);
        const auto to = std::min(audio.size(), static_cast<std::size_t>(turn.end * 16000));
        std::fill(audio.begin() + static_cast<std::ptrdiff_t>(from), audio.begin() + static_cast<std::ptrdiff_t>(to),
                  turn.code);
    }
    return audio;
}

}  // namespace diarizertest
