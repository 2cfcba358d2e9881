// One-time model loading with a single self-healing retry, and clearing the model caches.

#include <chrono>

#include "Sonvale/DownloadUtils.hpp"
#include "Sonvale/ModelNames.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/Cancellation.hpp"
#include "Sonvale/Shared/FolderLock.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"
#include "Sonvale/Shared/SystemInfo.hpp"
#include "Sonvale/Shared/UserFolders.hpp"

namespace sonvale {
namespace {

namespace fs = std::filesystem;

/// Takes `lock` on `folder` alone, saying so when someone works in it. False when it cannot be
/// held: the folder is gone (deleted while this waited), cannot be opened, or the system
/// refused the lock.
bool holdAlone(FolderLock& lock, const fs::path& folder) {
    if (lock.tryLockExclusive()) return true;
    if (!lock.isOpen()) return false;
    DownloadUtils::logger().info("Another download into " + folder.string() +
                                 " is running; waiting for it before deleting");
    return lock.lockExclusive();
}

void keepFirst(std::error_code& first, const std::error_code& error) {
    if (error && !first) first = error;
}

void removeEntry(const fs::path& path, std::error_code& error);

/// Removes what `folder` holds; the caller holds the folder alone.
void removeContents(const fs::path& folder, std::error_code& error) {
    std::vector<fs::path> entries;
    std::error_code listError;
    for (fs::directory_iterator it(folder, listError), end; !listError && it != end; it.increment(listError)) {
        entries.push_back(it->path());
    }
    keepFirst(error, listError);
    for (const auto& entry : entries) removeEntry(entry, error);
}

/// Removes `path` with everything below it, holding each folder alone first. A link is removed
/// itself, never followed.
void removeEntry(const fs::path& path, std::error_code& error) {
    std::error_code statusError;
    const auto status = fs::symlink_status(path, statusError);
    if (!fs::exists(status)) {
        if (status.type() != fs::file_type::not_found) keepFirst(error, statusError);
        return;
    }
    if (fs::is_directory(status)) {
        FolderLock lock(path);
        if (holdAlone(lock, path)) {
            removeContents(path, error);
            std::error_code removeError;
            fs::remove(path, removeError);  // while still held: nobody starts in it half deleted
            keepFirst(error, removeError);
            return;
        }
        std::error_code gone;
        if (lock.isOpen() || fs::exists(fs::symlink_status(path, gone))) {
            // A folder that cannot be locked (unreadable, or the system refuses locks) goes
            // unguarded, as it would without locks.
            std::error_code removeError;
            fs::remove_all(path, removeError);
            keepFirst(error, removeError);
        }
        return;  // deleted by another while this waited for it
    }
    std::error_code removeError;
    fs::remove(path, removeError);
    keepFirst(error, removeError);
}

}  // namespace

void DownloadUtils::removeModelFolder(const fs::path& folder, std::error_code& error) {
    error.clear();
    removeEntry(folder, error);
}

void DownloadUtils::removeModelFolder(const fs::path& folder) {
    std::error_code error;
    removeModelFolder(folder, error);
    if (error) throw fs::filesystem_error("cannot remove the model folder", folder, error);
}

bool DownloadUtils::freshDownloadCanHelp(const ml::ModelError& error) {
    switch (error.code()) {
        case ml::ModelError::Code::bundleNotFound:
        case ml::ModelError::Code::invalidBundle: return true;  // a file missing or unreadable
        default: return false;
    }
}

DownloadUtils::LoadedModels DownloadUtils::loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                                      const std::filesystem::path& directory,
                                                      ml::ComputeUnits computeUnits,
                                                      const std::optional<std::string>& variant,
                                                      const ProgressHandler& progressHandler, std::stop_token stop) {
    SystemInfo::logOnce(logger());
    LoadAttempt first;
    try {
        return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progressHandler, stop, first);
    } catch (const CancellationError&) {
        throw;  // the caller gave up; that is no reason to throw the cache away
    } catch (const ml::ModelError& error) {
        if (!freshDownloadCanHelp(error)) {
            // The same files would fail the same way after hundreds of megabytes: keep them
            // and say why they cannot run.
            logger().error("Load failed: " + std::string(error.what()) + " (the downloaded files are kept)");
            throw;
        }
        logger().warning(std::string("First load failed: ") + error.what());
    } catch (const std::exception& error) {
        logger().warning(std::string("First load failed: ") + error.what());
    }
    // The retry starts over with what the failed attempt was fetching or could not load; the
    // rest of the folder (another variant's model, shared files) is installed and stays.
    logger().info("Deleting cache and re-downloading\u2026");
    removeAttempt(repo, directory, first);
    LoadAttempt second;
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progressHandler, stop, second,
                          first.failedModel.has_value());
}

void DownloadUtils::removeAttempt(Repo repo, const std::filesystem::path& directory, const LoadAttempt& attempt) {
    const auto repoFolder = directory / std::string(repo.folderName());
    // A download of the folder may be running elsewhere (another thread or process), filling
    // the very bundles the attempt failed on: they go once it has ended.
    FolderLock lock(repoFolder);
    if (!holdAlone(lock, repoFolder) && !lock.isOpen()) {
        std::error_code gone;
        if (!fs::exists(fs::symlink_status(repoFolder, gone))) return;  // deleted meanwhile: nothing left
    }
    std::error_code ignored;
    for (const auto& name : attempt.fetching) removeEntry(repoFolder / name, ignored);
    if (attempt.failedModel) removeEntry(repoFolder / *attempt.failedModel, ignored);
}

DownloadUtils::LoadedModels DownloadUtils::loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                                          const std::filesystem::path& directory,
                                                          ml::ComputeUnits computeUnits,
                                                          const std::optional<std::string>& variant,
                                                          const ProgressHandler& progressHandler, std::stop_token stop,
                                                          LoadAttempt& attempt, bool fetchMissing) {
    SystemInfo::logOnce(logger());
    std::filesystem::create_directories(directory);
    const std::string folderName(repo.folderName());
    const auto repoFolder = directory / folderName;
    auto required = ModelNames::getRequiredModelNames(repo, variant ? std::optional<std::string_view>(*variant) : std::nullopt);

    // Only file-existence tests here: a warm cache never touches the network.
    for (const auto& name : required) {
        if (!std::filesystem::exists(repoFolder / name)) attempt.fetching.push_back(name);
    }
    // A download of the folder running elsewhere (another thread or process) creates each
    // bundle's folder before its files arrive, so every required name can exist while a bundle
    // is half written: loading that would fail, and the retry would delete the folder under the
    // running download. Downloading alongside it fetches only what is not yet whole, and returns
    // once every file is.
    const bool anotherDownloadRunning = attempt.fetching.empty() && !fetchMissing &&
                                        FolderLock::isHeld(repoFolder);  // a running download holds it shared
    if (!attempt.fetching.empty() || fetchMissing || anotherDownloadRunning) {
        if (anotherDownloadRunning) {
            logger().info("Another download of " + folderName + " is running; fetching what it has not finished");
        } else {
            logger().info("Models not found in cache at " + repoFolder.string());
        }
        downloadRepo(repo, directory, variant, progressHandler, stop);
        attempt.fetching.clear();  // complete: every file took its name only once written whole
    } else {
        logger().info("Found " + folderName + " locally, no download needed");
        if (progressHandler) progressHandler(DownloadProgress{0.5, DownloadPhase::downloading(0, 0)});
    }

    ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.allowLowPrecisionAccumulationOnGPU = true;

    LoadedModels models;
    const size_t count = modelNames.size();
    for (size_t i = 0; i < count; ++i) {
        checkCancellation(stop);
        const std::string& name = modelNames[i];
        const auto bundle = repoFolder / name;
        attempt.failedModel = name;
        std::error_code statusError;
        auto status = std::filesystem::status(bundle, statusError);
        if (!std::filesystem::exists(status)) {
            throw FileError(FileError::Code::fileNoSuchFile, bundle, "Model file not found: " + name);
        }
        if (!std::filesystem::is_directory(status)) {
            throw FileError(FileError::Code::fileReadCorruptFile, bundle, "Model path is not a directory: " + name);
        }
        if (!std::filesystem::exists(bundle / "coremldata.bin")) {
            logger().error("Missing coremldata.bin in " + name);
            throw FileError(FileError::Code::fileReadCorruptFile, bundle / "coremldata.bin",
                            "Missing coremldata.bin in model: " + name);
        }
        if (progressHandler) {
            progressHandler(DownloadProgress{0.5 + static_cast<double>(i) * 0.5 / static_cast<double>(count),
                                             DownloadPhase::compiling(name)});
        }
        auto start = std::chrono::steady_clock::now();
        auto model = ml::Model::load(bundle, configuration);
        double milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        models.insert_or_assign(name, std::move(model));
        attempt.failedModel.reset();
        logger().info("Compiled model " + name + " in " + formatString("%.2f", milliseconds) + " ms :: " +
                      SystemInfo::summary());
    }
    if (progressHandler) progressHandler(DownloadProgress{1.0, DownloadPhase::compiling("")});
    return models;
}

void DownloadUtils::clearModelCache(Repo repo, const std::filesystem::path& directory) {
    std::error_code ignored;
    removeModelFolder(directory / std::string(repo.folderName()), ignored);
}

void DownloadUtils::clearAllModelCaches() {
    std::error_code ignored;
    removeModelFolder(UserFolders::applicationSupport() / "Sonvale" / "Models", ignored);
    removeModelFolder(UserFolders::home() / ".cache" / "sonvale" / "Models", ignored);
    logger().info("All model caches cleared");
}

}  // namespace sonvale
