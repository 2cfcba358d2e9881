#pragma once
// Everything PocketTTS loads from disk, owned in one place: the four synthesis models, the
// Mimi encoder for voice cloning, the constant tables and the predefined voice prompts read
// so far. Nothing is ever unloaded.
//
// Safe to share between threads: the state is guarded by one lock, and the two loads run
// one at a time, so overlapping first calls download and load once.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTtsModelSource.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTtsVoiceData.hpp"

namespace sonvale {

class PocketTtsModelStore : public PocketTtsModelSource {
public:
    /// `directory` replaces the default synthesis cache as the base folder.
    explicit PocketTtsModelStore(std::optional<std::filesystem::path> directory = std::nullopt);
    PocketTtsModelStore(const PocketTtsModelStore&) = delete;
    PocketTtsModelStore& operator=(const PocketTtsModelStore&) = delete;

    /// Makes the repository available (downloading it when needed) and loads the four models
    /// and the constants; returns at once when both are loaded, and reads only the constants
    /// again when the models are. Throws the download's, the runtime's and the constant
    /// reader's errors unchanged.
    void loadIfNeeded();

    // The loaded items; each throws PocketTTSError::modelNotFound when its item is unset.
    ml::Model condStep() const override;
    ml::Model flowlmStep() const override;
    ml::Model flowDecoder() const override;
    ml::Model mimiDecoder() const override;
    ml::Model mimiEncoder() const;
    /// Shared, never changed once loaded: synthesis calls read the 16 MB table in place.
    std::shared_ptr<const PocketTtsConstantsBundle> constants() const override;
    std::filesystem::path repoDir() const override;

    /// The prompt of a predefined voice, read once per name as requested. Throws
    /// PocketTTSError::modelNotFound before the repository is known, and the constant
    /// reader's LoadError (nothing is cached then).
    PocketTtsVoiceData voiceData(const std::string& voice) override;

    /// Makes "mimi_encoder.mlmodelc" available (downloading it when needed) and loads it.
    void loadMimiEncoderIfNeeded();
    /// Whether the repository folder is known and holds "mimi_encoder.mlmodelc"; neither
    /// downloads nor loads.
    bool isMimiEncoderAvailable() const;

    /// A voice cloned with the loaded encoder from a recording (read at 24 kHz mono) or from
    /// 24 kHz mono samples (PocketTtsVoiceCloner). Throws PocketTTSError::modelNotFound while
    /// the encoder is not loaded, and the cloner's errors.
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile) const;
    PocketTtsVoiceData cloneVoice(const std::vector<float>& samples) const;

    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    const AppLogger& logger() const { return logger_; }

private:
    const AppLogger logger_{"com.sonvale.tts", "PocketTtsModelStore"};
    std::mutex loadMutex_;       // one load at a time; held while files are ensured
    mutable std::mutex mutex_;   // guards the fields below
    std::optional<ml::Model> condStepModel_;
    std::optional<ml::Model> flowlmStepModel_;
    std::optional<ml::Model> flowDecoderModel_;
    std::optional<ml::Model> mimiDecoderModel_;
    std::optional<ml::Model> mimiEncoderModel_;
    std::shared_ptr<const PocketTtsConstantsBundle> constantsBundle_;
    std::map<std::string, PocketTtsVoiceData> voiceCache_;
    std::optional<std::filesystem::path> repoDirectory_;
    const std::optional<std::filesystem::path> directory_;
};

}  // namespace sonvale
