#include "Quillora/Core/STT/ParakeetSonvaleEngine.hpp"

#include <chrono>

#include "Platform/DSP/MatrixThreads.hpp"
#include "Quillora/Core/STT/ModelLoadProgress.hpp"
#include "Quillora/Core/STT/STTError.hpp"
#include "Sonvale/ASR/AsrManager.hpp"
#include "Sonvale/ASR/AsrModels.hpp"
#include "Sonvale/ASR/Core/ASRConfig.hpp"
#include "Sonvale/Shared/Audio/AudioConverter.hpp"

namespace quillora {

const std::vector<std::string>& ParakeetSonvaleEngine::languages() {
    static const std::vector<std::string> codes{"en", "fr", "de", "es", "it", "pt", "nl", "pl", "ro",
                                                "cs", "hu", "el", "tr", "sv", "da", "no", "fi", "bg",
                                                "hr", "sk", "sl", "lt", "lv", "et", "uk"};
    return codes;
}

ParakeetSonvaleEngine::ParakeetSonvaleEngine() = default;
ParakeetSonvaleEngine::~ParakeetSonvaleEngine() = default;

void ParakeetSonvaleEngine::load(const STTModelConfig& config) {
    // The download stage and the load stage each run the model loader several times, and
    // every run reports from its own start: one scale for the whole start keeps the user's
    // progress from falling back.
    ModelLoadProgress progress(config.progressHandler, sonvale::AsrModels::requiredModelNames().size());
    const auto folder =
        sonvale::AsrModels::download(std::nullopt, false, sonvale::AsrModelVersion::v3, progress.downloadStage());
    sonvale::AsrModels models =
        sonvale::AsrModels::load(folder, std::nullopt, sonvale::AsrModelVersion::v3, progress.loadStage());
    auto manager = std::make_unique<sonvale::AsrManager>(sonvale::ASRConfig::defaultConfig());
    manager->initialize(models);
    progress.finish();
    asrManager_ = std::move(manager);
    isLoaded_ = true;
}

TranscriptionResult ParakeetSonvaleEngine::transcribe(const avf::PCMBuffer& audioBuffer,
                                                      const std::optional<std::string>& language) {
    if (!asrManager_) throw STTError::engineNotLoaded();
    // The first recognition: the matrix routines get the threads held back at start.
    dsp::MatrixThreads::startPending();
    const auto start = std::chrono::steady_clock::now();
    // The recogniser takes no less than a second of audio, while a short dictation ("yes",
    // "thanks") often holds less once the hotkey's hold delay is gone. Silence after it
    // completes the second: the recogniser hears nothing in it (it pads every pass with
    // silence itself), and the words keep their times.
    std::vector<float> samples = sonvale::AudioConverter().resampleBuffer(audioBuffer);
    const auto minimum = static_cast<std::size_t>(sonvale::AsrManager::minimumSamples);
    if (!samples.empty() && samples.size() < minimum) samples.resize(minimum, 0.0f);
    sonvale::ASRResult result = asrManager_->transcribe(samples, sonvale::AudioSource::microphone);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return makeResult(result, language, elapsed.count());
}

TranscriptionResult ParakeetSonvaleEngine::makeResult(const sonvale::ASRResult& result,
                                                      const std::optional<std::string>& language,
                                                      std::int64_t processingTimeMs) {
    TranscriptionResult transcription;
    transcription.text = result.text;
    transcription.language = language.value_or("en");
    transcription.confidence = result.confidence;
    if (result.tokenTimings) {
        transcription.segments.reserve(result.tokenTimings->size());
        for (const sonvale::TokenTiming& timing : *result.tokenTimings) {
            transcription.segments.push_back({timing.token, timing.startTime, timing.endTime, timing.confidence});
        }
    }
    transcription.processingTimeMs = processingTimeMs;
    return transcription;
}

void ParakeetSonvaleEngine::unload() {
    if (asrManager_) asrManager_->cleanup();
    asrManager_.reset();
    isLoaded_ = false;
}

}  // namespace quillora
