#pragma once
// Makes a PocketTTS voice from 1 to 30 seconds of a speaker's recording by running the Mimi
// encoder over it, and saves and reloads such voices as headerless little-endian float32
// files of 1024-value rows.

#include <filesystem>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTtsVoiceData.hpp"

namespace sonvale {

class AppLogger;

class PocketTtsVoiceCloner {
public:
    PocketTtsVoiceCloner() = delete;

    static constexpr int sampleRate = 24000;       ///< Hz of the audio given to the encoder
    static constexpr int frameSize = 1920;         ///< the audio is zero-padded to whole frames
    static constexpr int maxVoiceFrames = 250;     ///< most rows kept in a voice or read from a file
    static constexpr double minDurationSeconds = 1.0;
    static constexpr double maxDurationSeconds = 30.0;

    /// Reads the recording (loadAudio) and clones from its samples.
    static PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const ml::Model& encoder);
    /// 24 kHz mono samples through the encoder ("audio" [1, 1, N] in, "conditioning"
    /// [1, F, 1024] out); at most 250 rows are kept. Throws PocketTTSError::processingFailed
    /// (too short, too long, an output missing or not [1, F, 1024] with F >= 1) and the
    /// runtime's errors.
    static PocketTtsVoiceData cloneVoice(const std::vector<float>& samples, const ml::Model& encoder);

    /// Writes the values as little-endian float32 through a temporary file that replaces
    /// the destination only once complete. Throws filesystem errors.
    static void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
    /// Reads a voice file of 1 to 250 rows. Throws PocketTTSError::processingFailed for
    /// another size, and filesystem errors.
    static PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

    /// The recording as 24 kHz mono float samples. Throws PocketTTSError::processingFailed.
    static std::vector<float> loadAudio(const std::filesystem::path& audioFile);
    /// The first `frames` rows of `embDim` values of a [1, F, D] array, read element by
    /// element whatever its data type and strides.
    static std::vector<float> extractConditioning(const ml::MultiArray& conditioning, int frames, int embDim);

    static const AppLogger& logger();
};

}  // namespace sonvale
