#pragma once
// Puts the PocketTTS repository folder in the synthesis cache: the synthesis models and the
// constant tables as one repository download, and the Mimi encoder (only needed for voice
// cloning) file by file when it is first asked for.
//
// Both downloads land under a staging name first and take their final names only once every
// file is in place, so an interrupted download never passes for a complete one; the next
// call picks the staging folder up again and skips the files already there.
//
// A staging folder has one writer at a time: each download holds the repository folder's lock
// (FolderLock, exclusive) while it fills its staging folder and moves it into place, so a
// second download of the same folder, in another thread or process, waits for the first and
// then finds its files. A complete repository or encoder is used without taking the lock.
// The repository's staging folder stands beside the repository folder, so the download holds
// it as well until it is gone: a deletion of the cache waits for the download there too.

#include <filesystem>
#include <optional>
#include <string>

#include "Sonvale/DownloadUtils.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTtsVoiceData.hpp"

namespace sonvale {

class AppLogger;

class PocketTtsResourceDownloader {
public:
    PocketTtsResourceDownloader() = delete;

    /// Beside the repository folder: the repository download before it is complete.
    static constexpr const char* repositoryStagingName = "pocket-tts.partial";
    /// Inside the repository folder: the encoder's files before they are all there.
    static constexpr const char* mimiEncoderStagingName = "mimi_encoder.mlmodelc.partial";

    /// base ("directory", else the default synthesis cache) / "Models" / "pocket-tts", with
    /// every required entry present (downloaded when one is missing). Throws the repository
    /// download's errors and std::filesystem::filesystem_error.
    static std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                              const DownloadUtils::ProgressHandler& progressHandler = {});

    /// The repository's "mimi_encoder.mlmodelc", downloaded (after the repository itself
    /// when that is missing) when absent. Throws PocketTTSError::downloadFailed, the hub's
    /// and the registry's errors, net::TransportError and filesystem errors.
    static std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory);

    /// PocketTtsConstantsLoader::load on the repository folder; nothing is downloaded.
    static PocketTtsConstantsBundle ensureConstants(const std::filesystem::path& repoDirectory);
    /// PocketTtsConstantsLoader::loadVoice on the repository folder; nothing is downloaded.
    static PocketTtsVoiceData ensureVoice(const std::string& voice, const std::filesystem::path& repoDirectory);

    /// "~/.cache/sonvale", created with its parents when missing.
    static std::filesystem::path defaultCacheDirectory();

    /// Lists "mimi_encoder.mlmodelc" on the hub and fetches every listed file into the
    /// repository folder (files already staged are kept), unless the encoder is there once the
    /// folder's lock is held.
    static void downloadMimiEncoder(const std::filesystem::path& repoDirectory);

    static const AppLogger& logger();
};

}  // namespace sonvale
