#pragma once
// A recogniser over synthetic models in a real model folder, for the manager's and the
// transcription path's tests.
//
// The synthetic models turn audio into tokens by a plan: every 1280-sample frame carries a
// code in its first sample (code / 1000), and the joint network emits the planned token of
// a code once per run of frames with that code (Tests/Support/Asr/AsrSyntheticModels.hpp).
// With `speechPlan()`, codes 5, 6, 7 and 8 say "w10", "w11", "w12" and "w13".

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/ML/PredictionContext.hpp"
#include "Sonvale/ASR/AsrManager.hpp"
#include "Sonvale/ASR/AsrModels.hpp"
#include "Sonvale/Shared/AsyncStream.hpp"
#include "Tests/Support/Asr/AsrSyntheticModels.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace asrtest {

using testsupport::asr::JointStep;

/// Codes 5...8 -> tokens 10...13 with probabilities 0.9, 0.7, 0.8, 0.6.
std::map<int, JointStep> speechPlan();

/// A v3 model folder in the scratch folder's default model cache, with the speech plan.
testsupport::asr::ParakeetFolderOptions speechFolderOptions();

/// Writes the folder and loads it through AsrModels::load.
sonvale::AsrModels loadModels(const testsupport::asr::ParakeetFolderOptions& options);

/// That many frames (1280 samples each) of silence.
std::vector<float> silence(int frames);
/// Frames: 3 silent, 3 of code 5, 3 silent, 3 of code 6, then silent up to `totalFrames`
/// (at least 15, 1.2 s): "w10 w11", tokens at frames 3 and 9.
std::vector<float> twoWords(int totalFrames = 15);

/// The same audio as `samples16k` at 48 kHz. Every run of one code begins 16 samples
/// (at 16 kHz) before its frame, so the resampler's ringing at the step has died down by the
/// frame's first sample, which carries the code.
std::vector<float> at48kHz(const std::vector<float>& samples16k);
/// Mono float buffer of those samples at the given rate.
avf::PCMBuffer monoBuffer(const std::vector<float>& samples, double sampleRate);

/// Everything the stream holds now; nullopt marks its end, an "error: ..." text an error end.
struct StreamSnapshot {
    std::vector<double> values;
    bool ended = false;
    std::string error;
};
StreamSnapshot drain(const sonvale::AsyncStream<double>& stream);

/// A program that runs the registered program `original` for the same bundle, with `before`
/// called on every prediction first (it may throw to fail the prediction). Registered for
/// the object's lifetime.
class WrappedProgram {
public:
    using Hook = std::function<void(ml::PredictionContext&)>;
    WrappedProgram(std::string name, std::string original, Hook before);
    ~WrappedProgram();
    WrappedProgram(const WrappedProgram&) = delete;
    WrappedProgram& operator=(const WrappedProgram&) = delete;

    /// Rewrites folder / bundleName to run this program (with the original's interface and
    /// the bundle's own parameters).
    void install(const std::filesystem::path& folder, const std::string& bundleName) const;

private:
    std::string name_;
    std::string original_;
};

/// A booster that records what it was given and marks the text it returns.
class RecordingBooster final : public sonvale::VocabularyBoosting {
public:
    struct Call {
        std::string text;
        std::size_t sampleCount = 0;
    };
    sonvale::ASRResult rescore(const sonvale::ASRResult& result, std::span<const float> audioSamples) const override;
    std::vector<Call> calls() const;

private:
    mutable std::mutex mutex_;  // guards calls_
    mutable std::vector<Call> calls_;
};

/// A booster whose spotting fails.
class FailingBooster final : public sonvale::VocabularyBoosting {
public:
    sonvale::ASRResult rescore(const sonvale::ASRResult& result, std::span<const float> audioSamples) const override;
};

/// All hidden and cell values of a state, for comparing states by content.
std::vector<float> contents(const sonvale::TdtDecoderState& state);

}  // namespace asrtest
