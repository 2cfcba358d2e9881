#include "Sonvale/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "Sonvale/ModelNames.hpp"
#include "Sonvale/ModelRegistry.hpp"
#include "Sonvale/Repo.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/FolderLock.hpp"
#include "Sonvale/Shared/UserFolders.hpp"
#include "Sonvale/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace sonvale {
namespace {

namespace fs = std::filesystem;
namespace names = ModelNames::PocketTTS;

constexpr double requestTimeout = 1800;
const std::string encoderFolder(names::mimiEncoderFile);

struct ListedFile {
    std::string path;
    long long size;  // -1 when the listing gave no integer size
};

bool isPresent(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

/// The listing of one folder of the encoder. Each path segment is percent-encoded: listed
/// paths come from the server and must not change the request they become part of.
net::DataResult requestListing(const std::string& folder) {
    auto url = ModelRegistry::apiModels(std::string(Repo(Repo::pocketTts).remotePath()),
                                        "tree/main/" + net::percentEncodePath(folder));
    return DownloadUtils::sharedSession().data(DownloadUtils::listingRequest(url));
}

/// The entries of one folder of the encoder strictly inside it, read by the hub's one listing
/// reader (entries leading elsewhere are refused and counted in one warning); none when the
/// answer is JSON of another shape.
std::optional<std::vector<DownloadUtils::ListingEntry>> readListing(const net::DataResult& result,
                                                                    const std::string& folder) {
    return DownloadUtils::readListing(result.body, folder, PocketTtsResourceDownloader::logger(),
                                      "Mimi encoder listing");
}

/// Depth first, in listing order: every file below `folder`. Nothing lands outside the
/// encoder's folder; nesting deeper than the hub's listing bound fails the download.
void collectFiles(const std::vector<DownloadUtils::ListingEntry>& listing, int depth, std::vector<ListedFile>& files) {
    for (const auto& entry : listing) {
        const std::string& path = entry.path;
        if (entry.isDirectory) {
            if (depth + 1 > DownloadUtils::maximumListingDepth) {
                PocketTtsResourceDownloader::logger().error("Mimi encoder listing is nested deeper than " +
                                                            std::to_string(DownloadUtils::maximumListingDepth) +
                                                            " folders at " + path);
                throw PocketTTSError::downloadFailed("Failed to list Mimi encoder files");
            }
            if (auto nested = readListing(requestListing(path), path)) collectFiles(*nested, depth + 1, files);
        } else {
            files.push_back(ListedFile{path, entry.size});
        }
    }
}

void createEmptyFile(const fs::path& path) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0 || ::close(descriptor) != 0) {
        throw fs::filesystem_error("cannot create file", path, std::error_code(errno, std::generic_category()));
    }
}

/// Moves `from` to `to`. What stood at `to` is renamed aside into `trash` first (and goes with
/// it): a reader finds the earlier entry whole or the new one, never one half deleted. (For a
/// moment it finds none; a load that misses an entry waits for the download holding the lock.)
void replaceWith(const fs::path& from, const fs::path& to, const fs::path& trash) {
    if (isPresent(to)) {
        fs::create_directories(trash);
        fs::rename(to, trash / to.filename());
    }
    fs::rename(from, to);
}

/// Holds the repository folder alone, waiting (after saying so) while another download into
/// it, by a thread of this process or another process, holds it. A folder that cannot be
/// locked is worked in unguarded, as before there were locks.
void lockAlone(FolderLock& lock, const fs::path& folder) {
    if (!lock.isOpen() || lock.tryLockExclusive()) return;
    PocketTtsResourceDownloader::logger().info("Another download into " + folder.string() + " is running; waiting for it");
    lock.lockExclusive();
}

}  // namespace

const AppLogger& PocketTtsResourceDownloader::logger() {
    static const AppLogger instance("PocketTtsResourceDownloader");
    return instance;
}

fs::path PocketTtsResourceDownloader::defaultCacheDirectory() {
    fs::path folder = UserFolders::home() / ".cache" / "sonvale";
    fs::create_directories(folder);
    return folder;
}

fs::path PocketTtsResourceDownloader::ensureModels(const std::optional<fs::path>& directory,
                                                   const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path base = directory ? *directory : defaultCacheDirectory();
    const fs::path models = base / std::string(PocketTtsConstants::defaultModelsSubdirectory);
    const Repo repo = Repo::pocketTts;
    const fs::path repoFolder = models / std::string(repo.folderName());

    auto complete = [&] {
        for (const auto& name : names::requiredModels()) {
            if (!isPresent(repoFolder / name)) return false;
        }
        return true;
    };
    if (complete()) {
        logger().info("PocketTTS models found in cache");
        return repoFolder;
    }

    // One download at a time into the staging folder: a second one (another store, another
    // process) that moved its entries into place or removed the staging folder while the first
    // still wrote there would leave a model with files missing or fail the first. The second
    // waits, and finds the first one's models.
    fs::create_directories(repoFolder);
    FolderLock lock(repoFolder, FolderLock::Missing::create);
    lockAlone(lock, repoFolder);
    if (complete()) {
        logger().info("PocketTTS models found in cache");
        return repoFolder;
    }

    logger().info("Downloading PocketTTS models from HuggingFace...");
    // The repository is downloaded beside its final place and its entries are moved in only
    // once the download finished, so a required name never stands for a partial download.
    // The staging folder lies outside the repository folder held above, so it is held too,
    // until it is gone: a deletion of the whole cache (which holds each folder before it
    // empties it) waits for this download instead of emptying the staging folder while the
    // entries move out of it.
    const fs::path stagingRoot = models / repositoryStagingName;
    FolderLock stagingLock(stagingRoot, FolderLock::Missing::create);
    stagingLock.lockExclusive();
    DownloadUtils::downloadRepo(repo, stagingRoot, std::nullopt, progressHandler);
    const fs::path staged = stagingRoot / std::string(repo.folderName());
    const fs::path replaced = stagingRoot / "replaced";
    std::error_code ignored;
    fs::remove_all(replaced, ignored);  // what a move cut short by a quit set aside
    for (const auto& entry : fs::directory_iterator(staged)) {
        replaceWith(entry.path(), repoFolder / entry.path().filename(), replaced);
    }
    fs::remove_all(stagingRoot, ignored);
    return repoFolder;
}

fs::path PocketTtsResourceDownloader::ensureMimiEncoder(const std::optional<fs::path>& directory) {
    const fs::path repoFolder = ensureModels(directory);
    const fs::path encoder = repoFolder / encoderFolder;
    if (isPresent(encoder)) {
        logger().info("Mimi encoder found in cache");
        return encoder;
    }
    logger().info("Downloading Mimi encoder for voice cloning...");
    downloadMimiEncoder(repoFolder);
    if (isPresent(encoder)) return encoder;
    throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
}

void PocketTtsResourceDownloader::downloadMimiEncoder(const fs::path& repoDirectory) {
    // One encoder download at a time: a second one would rename the staging folder away, or
    // remove it, under the first. The second waits, and finds the first one's encoder.
    const fs::path encoder = repoDirectory / encoderFolder;
    fs::create_directories(repoDirectory);
    FolderLock lock(repoDirectory, FolderLock::Missing::create);
    lockAlone(lock, repoDirectory);
    if (isPresent(encoder)) {
        logger().info("Mimi encoder found in cache");
        return;
    }

    // Files gather in a staging folder that takes the encoder's name once all are there.
    const fs::path staging = repoDirectory / mimiEncoderStagingName;
    fs::create_directories(staging);

    auto listing = readListing(requestListing(encoderFolder), encoderFolder);
    if (!listing) throw PocketTTSError::downloadFailed("Failed to list Mimi encoder files");
    std::vector<ListedFile> files;
    collectFiles(*listing, 0, files);

    const int n = static_cast<int>(files.size());
    logger().info("Found " + std::to_string(n) + " files in Mimi encoder");
    const std::string repoId(Repo(Repo::pocketTts).remotePath());

    for (int i = 0; i < n; ++i) {
        const auto& file = files[static_cast<size_t>(i)];
        const fs::path destination = staging / file.path.substr(encoderFolder.size() + 1);
        if (isPresent(destination)) continue;
        fs::create_directories(destination.parent_path());
        if (file.size == 0) {
            createEmptyFile(destination);
            continue;
        }

        net::Request request(ModelRegistry::resolveModel(repoId, net::percentEncodePath(file.path)));
        request.timeoutInterval = requestTimeout;
        // The body streams into a temporary file outside the staging folder, so the staged
        // tree only ever holds complete files.
        auto result = DownloadUtils::downloadListedFile(request, file.size, repoDirectory);
        if (!result.response.isSuccess()) throw PocketTTSError::downloadFailed("Failed to download " + file.path);
        if (auto mismatch = DownloadUtils::listedSizeMismatch(result.file.path(), file.size)) {
            throw PocketTTSError::downloadFailed("Failed to download " + file.path + ": " + *mismatch);
        }
        std::error_code ignored;
        fs::remove_all(destination, ignored);
        result.file.moveTo(destination);

        const int position = i + 1;
        if (position % 5 == 0 || position == n) {
            logger().info("Downloaded " + std::to_string(position) + "/" + std::to_string(n) + " Mimi encoder files");
        }
    }

    if (isPresent(encoder)) {
        // Unguarded (the folder could not be locked), another download may have finished first;
        // its encoder is as complete as ours.
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    } else {
        fs::rename(staging, encoder);
    }
    logger().info("Mimi encoder download complete");
}

PocketTtsConstantsBundle PocketTtsResourceDownloader::ensureConstants(const fs::path& repoDirectory) {
    return PocketTtsConstantsLoader::load(repoDirectory);
}

PocketTtsVoiceData PocketTtsResourceDownloader::ensureVoice(const std::string& voice, const fs::path& repoDirectory) {
    return PocketTtsConstantsLoader::loadVoice(voice, repoDirectory);
}

}  // namespace sonvale
