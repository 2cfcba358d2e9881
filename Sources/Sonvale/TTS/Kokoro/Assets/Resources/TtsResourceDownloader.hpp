#pragma once
// Fetches single files of the Kokoro model repository: files of its top folder (the lexicon
// cache) into the Kokoro folder of the synthesis cache, and voice files into its "voices"
// folder. A file already on disk is never fetched again. Each body is held in memory, so it is
// bounded by the largest file of its kind that the readers accept.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sonvale {

class AppLogger;

struct TtsResourceDownloader {
    TtsResourceDownloader() = delete;

    /// A voice file, even one vector per input length, is some hundreds of KB to a few MB: a
    /// larger one is damaged, neither downloaded nor read whole.
    static constexpr std::uintmax_t largestVoiceFile = std::uintmax_t(64) << 20;

    /// The local path of the named top-level repository file, fetched when missing. The name
    /// must be a plain file name (TTSError.processingFailed otherwise). A failed fetch, or an
    /// answer longer than LexiconCache::largestFile, throws TTSError.modelNotFound "Failed to
    /// download <name>: <reason>".
    static std::filesystem::path ensureLexiconFile(const std::string& name);

    /// The bytes of the voice's file on the hub, without touching the disk. Throws
    /// TTSError.processingFailed for a name outside the voice-name character set and
    /// TTSError.modelNotFound "Voice embedding JSON unavailable for <voice>: <reason>" (also for
    /// an answer longer than largestVoiceFile).
    static std::vector<std::uint8_t> downloadVoiceEmbedding(const std::string& voice);

    /// Makes sure "<voice>.json" is in the voices folder of the synthesis cache; the file is
    /// written atomically.
    static void ensureVoiceEmbedding(const std::string& voice);

    static const AppLogger& logger();
};

}  // namespace sonvale
