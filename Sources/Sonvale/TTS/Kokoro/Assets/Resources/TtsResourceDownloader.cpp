/*
 * Fetches lexicon files and voice embeddings from the model repository into the Kokoro cache
 * folders. Names are checked first, since they become part of both a disk path and a URL. The two
 * lexicon entry points share fetchLexiconFile and differ only in whether a file already there is
 * kept or replaced. ensureVoiceEmbedding returns parsed JSON only when the cached file reads well;
 * when it downloads, it stores the bytes and returns null.
 */
#include "Sonvale/TTS/Kokoro/Assets/Resources/TtsResourceDownloader.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Net/Url.hpp"
#include "Sonvale/AssetDownloader.hpp"
#include "Sonvale/DownloadUtils.hpp"
#include "Sonvale/ModelRegistry.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroResourceFolders.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroVoiceFile.hpp"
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
    // ".." needs its own test because it holds no slash, whereas "../x" fails on the slash. A NUL
    // would end the name early in C path calls.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

const AppLogger& TtsResourceDownloader::logger() {
    static const AppLogger instance("TtsResourceDownloader");
    return instance;
}

std::filesystem::path TtsResourceDownloader::ensureLexiconFile(const std::string& name) {
    return fetchLexiconFile(name, false);
}

std::filesystem::path TtsResourceDownloader::refetchLexiconFile(const std::string& name) {
    return fetchLexiconFile(name, true);
}

std::filesystem::path TtsResourceDownloader::fetchLexiconFile(const std::string& name, bool replaceExisting) {
    // Comes before the join below, because joining an absolute path such as "/x" with operator/
    // would discard the folder.
    if (!isPlainFileName(name)) {
        throw TTSError::processingFailed("Invalid repository file name '" + name + "'");
    }
    auto folder = KokoroResourceFolders::kokoroDirectory(KokoroResourceFolders::cacheDirectory());
    std::filesystem::create_directories(folder);
    auto destination = folder / name;
    // Looks at existence only, not content; replacing a damaged copy is left to
    // refetchLexiconFile.
    if (!replaceExisting && std::filesystem::exists(destination)) return destination;
    auto remote = repositoryFileURL(net::percentEncodePath(name));
    try {
        AssetDownloader::ensure(
            AssetDownloader::Descriptor{
                .description = name,
                .remoteURL = remote,
                .destinationURL = destination,
                .skipIfExists = !replaceExisting,
                .transferMode = AssetDownloader::TransferMode::data(),
                .maximumBodyBytes = LexiconCache::largestFile,
            },
            DownloadUtils::sharedSession(), logger());
    } catch (const std::exception& error) {
        // Download failures reach the caller as a TTSError, while file system errors from
        // preparing the folder above pass through unchanged.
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
        // The bytes are returned without being parsed; ensureVoiceEmbedding judges them only when
        // a later call reads the stored file.
        auto data = AssetDownloader::fetchData(remote, voice + " voice embedding JSON", DownloadUtils::sharedSession(),
                                               logger(), {}, largestVoiceFile);
        logger().info("Downloaded voice embedding JSON for " + voice);
        return data;
    } catch (const std::exception& error) {
        throw TTSError::modelNotFound("Voice embedding JSON unavailable for " + voice + ": " + error.what());
    }
}

std::shared_ptr<const nlohmann::json> TtsResourceDownloader::ensureVoiceEmbedding(const std::string& voice) {
    // Checked here as well as in downloadVoiceEmbedding, because the name is joined to a path
    // first and a usable cached file never gets as far as the download.
    KokoroVoiceName::validate(voice);
    auto folder = KokoroResourceFolders::voicesDirectory(KokoroResourceFolders::cacheDirectory());
    std::filesystem::create_directories(folder);
    auto destination = folder / (voice + ".json");
    if (std::filesystem::exists(destination)) {
        // Keeps the message beyond the handler, so the new fetch runs outside the catch block.
        std::string damage;
        try {
            return std::make_shared<const nlohmann::json>(KokoroVoiceFile::read(destination));
        } catch (const std::exception& error) {
            damage = error.what();
        }
        // A fetched copy the voice reader cannot use (a captive portal's page answered with
        // 200, say) would otherwise stand for the voice for good: it is fetched once more.
        logger().warning("Voice embedding file for " + voice + " is unusable (" + damage + "); fetching it again");
        try {
            // The download is an argument, so it finishes before the writer starts: when it
            // throws, the damaged copy is still in place and the next call tries again.
            AssetDownloader::defaultDataWriter(downloadVoiceEmbedding(voice), destination);
        } catch (const std::exception& error) {
            logger().warning(std::string("Failed to fetch the voice embedding again: ") + error.what());
            // A failed replacement is only logged and gives null, the same result as a successful
            // one.
            return nullptr;
        }
        logger().info("Voice embedding cached: " + voice);
        return nullptr;
    }
    // With no copy on disk, a failed download is not caught here: its TTSError reaches the caller
    // and nothing is written.
    auto data = downloadVoiceEmbedding(voice);
    AssetDownloader::defaultDataWriter(data, destination);
    logger().info("Voice embedding cached: " + voice);
    // Null after a successful store means the caller has to read the file itself to get the voice.
    return nullptr;
}

}  // namespace sonvale
