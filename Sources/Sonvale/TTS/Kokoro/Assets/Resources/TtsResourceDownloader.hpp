#pragma once
// Fetches single files of the Kokoro model repository: files of its top folder (the lexicon
// cache) into the Kokoro folder of the synthesis cache, and voice files into its "voices"
// folder. A file already on disk is fetched again only when its reader cannot use it. Each body
// is held in memory, so it is bounded by the largest file of its kind that the readers accept.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroVoiceFile.hpp"

namespace sonvale {

class AppLogger;

struct TtsResourceDownloader {
    TtsResourceDownloader() = delete;

    /// The largest voice file downloaded or read (KokoroVoiceFile::largestBytes).
    static constexpr std::uintmax_t largestVoiceFile = KokoroVoiceFile::largestBytes;

    /// The local path of the named top-level repository file, fetched when missing. The name
    /// must be a plain file name (TTSError.processingFailed otherwise). A failed fetch, or an
    /// answer longer than LexiconCache::largestFile, throws TTSError.modelNotFound "Failed to
    /// download <name>: <reason>".
    static std::filesystem::path ensureLexiconFile(const std::string& name);
    /// The same file fetched again whether or not a copy is there: the copy is replaced in one
    /// step once the new one has arrived whole, and kept when the fetch fails. For a copy its
    /// reader found damaged.
    static std::filesystem::path refetchLexiconFile(const std::string& name);

    /// The bytes of the voice's file on the hub, without touching the disk. Throws
    /// TTSError.processingFailed for a name outside the voice-name character set and
    /// TTSError.modelNotFound "Voice embedding JSON unavailable for <voice>: <reason>" (also for
    /// an answer longer than largestVoiceFile).
    static std::vector<std::uint8_t> downloadVoiceEmbedding(const std::string& voice);

    /// Makes sure "<voice>.json" is in the voices folder of the synthesis cache; the file is
    /// written atomically. A copy there that is no readable voice file (KokoroVoiceFile) is
    /// fetched once again and replaced; when that fetch fails the copy is kept and only a
    /// warning is logged, so the voice reader's fallback applies as for any damaged file.
    /// Returns the parsed copy when the copy already there read as a voice file, so that its
    /// reader need not parse it again; null when a file was fetched or the copy was damaged.
    static std::shared_ptr<const nlohmann::json> ensureVoiceEmbedding(const std::string& voice);

    static const AppLogger& logger();

private:
    static std::filesystem::path fetchLexiconFile(const std::string& name, bool replaceExisting);
};

}  // namespace sonvale
