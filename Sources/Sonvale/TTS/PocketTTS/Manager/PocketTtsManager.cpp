/*
 * Checks readiness, picks the voice and passes the work on: loading and cloning go to the model
 * store, speech to the static synthesiser with that store bound, and voice files to the cloner.
 * Named-voice calls all pass through synthesizeDetailed, while a voice prompt takes its own path
 * to the synthesiser. Speech needs initialize() first; cloning and voice files do not consult the
 * flag.
 */
#include "Sonvale/TTS/PocketTTS/Manager/PocketTtsManager.hpp"

#include "Sonvale/AssetDownloader.hpp"
#include "Sonvale/TTS/PocketTTS/Cloning/PocketTtsVoiceCloner.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTTSError.hpp"

namespace sonvale {

namespace fs = std::filesystem;

PocketTtsManager::PocketTtsManager(std::string defaultVoice, std::optional<fs::path> directory)
    : modelStore_(std::make_unique<PocketTtsModelStore>(std::move(directory))), defaultVoice_(std::move(defaultVoice)) {}

bool PocketTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return isInitialized_;
}

void PocketTtsManager::initialize() {
    // Runs before the lock is taken, so isAvailable() and setDefaultVoice() do not wait for a
    // download. If it throws, the flag is never reached.
    modelStore_->loadIfNeeded();
    {
        std::lock_guard lock(mutex_);
        isInitialized_ = true;
    }
    logger_.notice("PocketTtsManager initialized");
}

void PocketTtsManager::requireInitialized() const {
    std::lock_guard lock(mutex_);
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
}

// Checks the flag and reads the default under one lock, and returns a copy, so a later
// setDefaultVoice() cannot change a synthesis under way. Only nullopt selects the default; an
// empty string counts as a given name.
std::string PocketTtsManager::voiceForSynthesis(const std::optional<std::string>& voice) const {
    std::lock_guard lock(mutex_);
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
    return voice ? *voice : defaultVoice_;
}

std::vector<uint8_t> PocketTtsManager::synthesize(std::string_view text, const std::optional<std::string>& voice,
                                                  float temperature, bool deEss) {
    return synthesizeDetailed(text, voice, temperature, deEss).audio;
}

std::vector<uint8_t> PocketTtsManager::synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                                                  float temperature, bool deEss) {
    requireInitialized();
    // The synthesiser is static and finds its models through this thread's binding, so the call
    // must be made inside the lambda; unbound, it throws. The nullopt is the seed.
    return PocketTtsSynthesizer::withModelStore(*modelStore_, [&] {
               return PocketTtsSynthesizer::synthesize(text, voiceData, temperature, std::nullopt, deEss);
           })
        .audio;
}

PocketTtsSynthesizer::SynthesisResult PocketTtsManager::synthesizeDetailed(std::string_view text,
                                                                           const std::optional<std::string>& voice,
                                                                           float temperature, bool deEss) {
    const std::string name = voiceForSynthesis(voice);
    return PocketTtsSynthesizer::withModelStore(*modelStore_, [&] {
        return PocketTtsSynthesizer::synthesize(text, name, temperature, std::nullopt, deEss);
    });
}

void PocketTtsManager::synthesizeToFile(std::string_view text, const fs::path& outputFile,
                                        const std::optional<std::string>& voice, float temperature, bool deEss) {
    const auto audio = synthesize(text, voice, temperature, deEss);
    // The old file stays until the complete new one takes its name.
    AssetDownloader::defaultDataWriter(audio, outputFile);
    logger_.notice("Saved synthesized audio to: " + outputFile.filename().string());
}

void PocketTtsManager::setDefaultVoice(const std::string& voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = voice;
}

void PocketTtsManager::cleanup() {
    std::lock_guard lock(mutex_);
    // A synthesis already past its check runs to its end; later ones throw until initialize() is
    // called again.
    isInitialized_ = false;
}

bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_->isMimiEncoderAvailable(); }

PocketTtsVoiceData PocketTtsManager::cloneVoice(const fs::path& audioFile) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(audioFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::vector<float>& samples) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(samples);
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const fs::path& file) const {
    PocketTtsVoiceCloner::saveVoice(voice, file);
}

PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const fs::path& audioFile, const fs::path& voiceFile) {
    // If cloning throws, voiceFile is not touched. If saving throws, the caller does not get the
    // cloned voice either.
    auto voice = cloneVoice(audioFile);
    saveClonedVoice(voice, voiceFile);
    return voice;
}

// The file has no header, so its size gives the row count: at 1024 floats a row takes 4096 bytes,
// and 512000 bytes load as 125 rows.
PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const fs::path& file) const {
    return PocketTtsVoiceCloner::loadVoice(file);
}

}  // namespace sonvale
