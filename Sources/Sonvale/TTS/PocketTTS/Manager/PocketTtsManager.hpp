#pragma once
// The public entry point of the PocketTTS back end: initialise once (the models are
// downloaded on first use and loaded), then speak text with a named voice or a voice prompt,
// write speech to a file, or clone, save and load voices. Audio is 24 kHz mono WAV data.
//
// Safe to share between threads: the flag and the default voice are guarded by a lock that
// is never held while the store or the synthesiser works, so syntheses may run at once, each
// with the voice it read at its start.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/TTS/PocketTTS/Assets/PocketTtsModelStore.hpp"
#include "Sonvale/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTtsVoiceData.hpp"

namespace sonvale {

class PocketTtsManager {
public:
    /// `directory` replaces the default synthesis cache ("~/.cache/sonvale").
    explicit PocketTtsManager(std::string defaultVoice = std::string(PocketTtsConstants::defaultVoice),
                              std::optional<std::filesystem::path> directory = std::nullopt);
    PocketTtsManager(const PocketTtsManager&) = delete;
    PocketTtsManager& operator=(const PocketTtsManager&) = delete;

    /// Whether initialize() succeeded and cleanup() has not been called since.
    bool isAvailable() const;
    /// Loads everything through the store (downloading on first use). Errors pass through
    /// and leave the manager uninitialised.
    void initialize();

    /// WAV data of the text spoken with the named voice (the default voice when none).
    /// Throws PocketTTSError::modelNotFound("PocketTTS model not initialized") before
    /// initialize(), and the synthesiser's errors.
    std::vector<uint8_t> synthesize(std::string_view text, const std::optional<std::string>& voice = std::nullopt,
                                    float temperature = PocketTtsConstants::temperature, bool deEss = true);
    /// The same with a voice prompt (a cloned voice).
    std::vector<uint8_t> synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                                    float temperature = PocketTtsConstants::temperature, bool deEss = true);
    /// As synthesize with a named voice, returning the whole result.
    PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(std::string_view text,
                                                             const std::optional<std::string>& voice = std::nullopt,
                                                             float temperature = PocketTtsConstants::temperature,
                                                             bool deEss = true);
    /// Speaks the text and writes the WAV data to `outputFile` through a temporary file that
    /// replaces it only once complete; a failed call leaves an existing file as it was.
    void synthesizeToFile(std::string_view text, const std::filesystem::path& outputFile,
                          const std::optional<std::string>& voice = std::nullopt,
                          float temperature = PocketTtsConstants::temperature, bool deEss = true);

    /// Replaces the default voice (no check, nothing loaded).
    void setDefaultVoice(const std::string& voice);
    /// Marks the manager uninitialised; the store keeps everything it loaded.
    void cleanup();

    /// Whether the store knows its repository and the Mimi encoder is on disk.
    bool isVoiceCloningAvailable() const;
    /// A voice cloned from a recording or from 24 kHz mono samples; the encoder is
    /// downloaded and loaded when needed. Works without initialize().
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
    PocketTtsVoiceData cloneVoice(const std::vector<float>& samples);
    void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) const;
    /// Clones from the recording, saves the voice (a save error is thrown), returns it.
    PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& audioFile, const std::filesystem::path& voiceFile);
    PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& file) const;

    PocketTtsModelStore& modelStore() { return *modelStore_; }

private:
    /// The checks every synthesis starts with: initialised, and the voice to use.
    std::string voiceForSynthesis(const std::optional<std::string>& voice) const;
    void requireInitialized() const;

    const AppLogger logger_{"PocketTtsManager"};
    const std::unique_ptr<PocketTtsModelStore> modelStore_;
    mutable std::mutex mutex_;  // guards the two fields below
    std::string defaultVoice_;
    bool isInitialized_ = false;
};

}  // namespace sonvale
