#include "Sonvale/TTS/Kokoro/Assets/Resources/TtsResourceDownloader.hpp"

#include "Platform/Net/Url.hpp"
#include "Sonvale/AssetDownloader.hpp"
#include "Sonvale/DownloadUtils.hpp"
#include "Sonvale/ModelRegistry.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroResourceFolders.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroVoiceName.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/LexiconCache.hpp"
#include "Sonvale/TTS/Kokoro/Constants/TtsConstants.hpp"
#include "Sonvale/TTS/TTSError.hpp"

namespace sonvale {

namespace {

net::Url repositoryFileURL(const std::string& encodedPath) {
    return ModelRegistry::resolveModel(std::string(TtsConstants::defaultRepository), encodedPath);
}

// A name that stays inside the folder it is joined to.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

const AppLogger& TtsResourceDownloader::logger() {
    static const AppLogger instance("TtsResourceDownloader");
    return instance;
}

std::filesystem::path TtsResourceDownloader::ensureLexiconFile(const std::string& name) {
    if (!isPlainFileName(name)) {
        throw TTSError::processingFailed("Invalid repository file name '" + name + "'");
    }
    auto folder = KokoroResourceFolders::kokoroDirectory(KokoroResourceFolders::cacheDirectory());
    std::filesystem::create_directories(folder);
    auto destination = folder / name;
    if (std::filesystem::exists(destination)) return destination;
    auto remote = repositoryFileURL(net::percentEncodePath(name));
    try {
        AssetDownloader::ensure(
            AssetDownloader::Descriptor{
                .description = name,
                .remoteURL = remote,
                .destinationURL = destination,
                .skipIfExists = true,
                .transferMode = AssetDownloader::TransferMode::data(),
                .maximumBodyBytes = LexiconCache::largestFile,
            },
            DownloadUtils::sharedSession(), logger());
    } catch (const std::exception& error) {
        throw TTSError::modelNotFound("Failed to download " + name + ": " + error.what());
    }
    return destination;
}

std::vector<std::uint8_t> TtsResourceDownloader::downloadVoiceEmbedding(const std::string& voice) {
    KokoroVoiceName::validate(voice);
    auto remote = repositoryFileURL("voices/" + net::percentEncodePath(voice) + ".json");
    // The hub address may carry "user:password@"; the log gets it without.
    logger().debug("Fetching " + voice + " voice embedding JSON" + " from " + net::redactUserInfo(remote.string()));
    try {
        auto data = AssetDownloader::fetchData(remote, voice + " voice embedding JSON", DownloadUtils::sharedSession(),
                                               logger(), {}, largestVoiceFile);
        logger().info("Downloaded voice embedding JSON for " + voice);
        return data;
    } catch (const std::exception& error) {
        throw TTSError::modelNotFound("Voice embedding JSON unavailable for " + voice + ": " + error.what());
    }
}

void TtsResourceDownloader::ensureVoiceEmbedding(const std::string& voice) {
    KokoroVoiceName::validate(voice);
    auto folder = KokoroResourceFolders::voicesDirectory(KokoroResourceFolders::cacheDirectory());
    std::filesystem::create_directories(folder);
    auto destination = folder / (voice + ".json");
    if (std::filesystem::exists(destination)) return;
    auto data = downloadVoiceEmbedding(voice);
    AssetDownloader::defaultDataWriter(data, destination);
    logger().info("Voice embedding cached: " + voice);
}

}  // namespace sonvale
