#pragma once
// Fetches single files of the Kokoro model repository: files of its top folder (the lexicon
// cache) into the Kokoro folder of the synthesis cache, and voice files into its "voices"
// folder. A file already on disk is never fetched again.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sonvale {

class AppLogger;

struct TtsResourceDownloader {
    TtsResourceDownloader() = delete;

    /// The local path of the named top-level repository file, fetched when missing. The name
    /// must be a plain file name (TTSError.processingFailed otherwise). A failed fetch throws
    /// TTSError.modelNotFound "Failed to download <name>: <reason>".
    static std::filesystem::path ensureLexiconFile(const std::string& name);

    /// The bytes of the voice's file on the hub, without touching the disk. Throws
    /// TTSError.processingFailed for a name outside the voice-name character set and
    /// TTSError.modelNotFound "Voice embedding JSON unavailable for <voice>: <reason>".
    static std::vector<std::uint8_t> downloadVoiceEmbedding(const std::string& voice);

    /// Makes sure "<voice>.json" is in the voices folder of the synthesis cache; the file is
    /// written atomically.
    static void ensureVoiceEmbedding(const std::string& voice);

    static const AppLogger& logger();
};

}  // namespace sonvale
