// Repository download: depth-first listing through the hub's tree API, selection of the
// files a model family needs, and streaming each missing file into the cache.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "Platform/Json/BoundedJson.hpp"
#include "Platform/Net/TemporaryFile.hpp"
#include "Sonvale/DownloadUtils.hpp"
#include "Sonvale/ModelNames.hpp"
#include "Sonvale/ModelRegistry.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/Cancellation.hpp"
#include "Sonvale/Shared/FolderLock.hpp"

namespace sonvale {
namespace {

using HubError = DownloadUtils::HuggingFaceDownloadError;

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

struct ListedFile {
    std::string path;
    int64_t size;  // -1 when the listing gave no integer size
};

/// a + max(size, 0), held at the largest 64-bit count instead of overflowing: the sizes
/// are whatever the listing claims, and their sum must stay a defined number.
int64_t plusSize(int64_t a, int64_t size) {
    int64_t add = std::max<int64_t>(size, 0);
    return a > std::numeric_limits<int64_t>::max() - add ? std::numeric_limits<int64_t>::max() : a + add;
}

/// One run of downloadRepo: what the listing needs to know and what it found.
class RepoDownload {
public:
    RepoDownload(Repo repo, const std::optional<std::string>& variant, std::stop_token stop) : repo_(repo), stop_(stop) {
        if (auto subPath = repo.subPath()) subPath_ = std::string(*subPath);
        required_ = ModelNames::getRequiredModelNames(repo, variant ? std::optional<std::string_view>(*variant) : std::nullopt);
        for (const auto& name : required_) {
            prefixes_.push_back(subPath_.empty() ? name + "/" : subPath_ + "/" + name + "/");
        }
    }

    const ModelNames::NameSet& required() const { return required_; }
    const std::string& subPath() const { return subPath_; }
    std::vector<ListedFile>& files() { return files_; }

    void listDirectory(const std::string& path, int depth) {
        checkCancellation(stop_);
        std::string treePath = path.empty() ? "tree/main" : "tree/main/" + path;
        auto url = ModelRegistry::apiModels(std::string(repo_.remotePath()), treePath);
        net::DataResult result = [&] {
            try {
                return DownloadUtils::sharedSession().data(DownloadUtils::listingRequest(url), stop_);
            } catch (const net::TransportError& error) {
                if (error.code() == net::TransportError::Code::cancelled) throw CancellationError();
                throw;
            }
        }();

        const auto& response = result.response;
        if (response.isHTTP && (response.statusCode == 429 || response.statusCode == 503)) {
            throw HubError::rateLimited(response.statusCode, "Rate limited while listing files");
        }
        if (response.isHTTP && !response.isSuccess()) {
            // An error page is no listing: report the status rather than reading it as an
            // empty folder (which would end in a misleading "Model file not found").
            throw HubError::downloadFailed(std::string(repo_.remotePath()) + "/" + treePath,
                                           std::make_exception_ptr(DownloadUtils::HTTPStatusError(response.statusCode)));
        }

        const auto listing = DownloadUtils::readListing(result.body, path, DownloadUtils::logger(), "listing");
        if (!listing) return;

        for (const auto& entry : *listing) {
            const std::string& entryPath = entry.path;
            if (entry.isDirectory) {
                if (!shouldDescend(entryPath)) continue;
                if (depth + 1 > DownloadUtils::maximumListingDepth) {
                    DownloadUtils::logger().error("Listing of " + std::string(repo_.remotePath()) + " is nested deeper than " +
                                   std::to_string(DownloadUtils::maximumListingDepth) + " folders at " + entryPath);
                    throw HubError::invalidResponse();
                }
                listDirectory(entryPath, depth + 1);
            } else if (shouldSelect(entryPath)) {
                files_.push_back(ListedFile{entryPath, entry.size});
            }
        }
    }

private:
    bool matchesPrefix(std::string_view path) const {
        return std::any_of(prefixes_.begin(), prefixes_.end(), [&](const std::string& p) { return startsWith(path, p); });
    }
    bool leadsToPrefix(std::string_view path) const {
        std::string folder = std::string(path) + "/";
        return std::any_of(prefixes_.begin(), prefixes_.end(), [&](const std::string& p) { return startsWith(p, folder); });
    }

    bool shouldDescend(const std::string& path) const {
        if (subPath_.empty()) return prefixes_.empty() || matchesPrefix(path) || leadsToPrefix(path);
        return path == subPath_ || startsWith(path, subPath_ + "/") || matchesPrefix(path) || leadsToPrefix(path);
    }

    bool shouldSelect(const std::string& path) const {
        if (subPath_.empty()) {
            return prefixes_.empty() || matchesPrefix(path) || endsWith(path, ".json") || endsWith(path, ".txt");
        }
        bool below = startsWith(path, subPath_ + "/");
        if (endsWith(path, ".json") || endsWith(path, ".model")) return below;
        return below && (prefixes_.empty() || matchesPrefix(path) || endsWith(path, ".bin"));
    }

    Repo repo_;
    std::stop_token stop_;
    std::string subPath_;
    ModelNames::NameSet required_;
    std::vector<std::string> prefixes_;
    std::vector<ListedFile> files_;
};

/// Marks a download of one repository folder as running, for every process, with a shared
/// lock on the folder itself (FolderLock). The first download to arrive while none runs holds
/// the folder alone for a moment and removes what dead ones left behind. A download that
/// waited while the folder was deleted holds (and fills) the new folder made in its place.
class RunningDownload {
public:
    explicit RunningDownload(const std::filesystem::path& repoFolder)
        : lock_(repoFolder, FolderLock::Missing::create) {
        // Unlockable: every temporary file is left alone. Held by another download: its
        // temporary files are alive.
        if (lock_.tryLockExclusive()) removeDeadTemporaryFiles(repoFolder);
        lock_.lockShared();
    }

private:
    static void removeDeadTemporaryFiles(const std::filesystem::path& repoFolder) {
        std::error_code error;
        std::vector<std::filesystem::path> dead;
        for (auto it = std::filesystem::recursive_directory_iterator(repoFolder, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (it->is_symlink(error) || !it->is_regular_file(error)) continue;
            if (startsWith(it->path().filename().string(), net::TemporaryFile::defaultPrefix)) dead.push_back(it->path());
        }
        for (const auto& path : dead) {
            // Other writers into the folder (a single-file download, say) do not take the folder's
            // lock but hold one on their temporary file for as long as they write it.
            const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (descriptor < 0) continue;
            std::error_code ignored;
            const bool removed = ::flock(descriptor, LOCK_EX | LOCK_NB) == 0 && std::filesystem::remove(path, ignored);
            ::close(descriptor);  // after the removal: until then the name is still held
            if (removed)
                DownloadUtils::logger().info("Removed a temporary file of an interrupted download: " + path.string());
        }
    }

    FolderLock lock_;
};

}  // namespace

// Listings come from the server, and a path that escaped the folder would be written outside
// the repository's cache folder.
bool DownloadUtils::isStrictlyBelow(std::string_view path, std::string_view folder) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        std::string_view segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (folder.empty()) return true;
    return path.size() > folder.size() + 1 && startsWith(path, folder) && path[folder.size()] == '/';
}

std::optional<DownloadUtils::ListingEntry> DownloadUtils::readListingEntry(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto pathMember = entry.find("path");
    auto typeMember = entry.find("type");
    if (pathMember == entry.end() || typeMember == entry.end() || !pathMember->is_string() || !typeMember->is_string())
        return std::nullopt;
    const auto& type = typeMember->get_ref<const std::string&>();
    if (type != "directory" && type != "file") return std::nullopt;
    ListingEntry result{pathMember->get<std::string>(), type == "directory", -1};
    if (auto sizeMember = entry.find("size"); !result.isDirectory && sizeMember != entry.end() &&
                                              sizeMember->is_number_integer()) {
        result.size = sizeMember->get<int64_t>();
    }
    return result;
}

std::optional<std::string> DownloadUtils::listedSizeMismatch(const std::filesystem::path& body, int64_t listedSize) {
    if (listedSize < 0) return std::nullopt;
    std::error_code error;
    const auto received = std::filesystem::file_size(body, error);
    if (error) return "its body cannot be measured: " + error.message();
    if (received == static_cast<std::uintmax_t>(listedSize)) return std::nullopt;
    return "the server sent " + std::to_string(received) + " bytes where the listing gives " + std::to_string(listedSize);
}

net::Request DownloadUtils::listingRequest(const net::Url& url) {
    net::Request request = authorizedRequest(url);
    request.maximumBodyBytes = maximumListingBytes;
    return request;
}

net::DownloadResult DownloadUtils::downloadListedFile(net::Request request, int64_t listedSize,
                                                      const std::filesystem::path& folder, const net::ByteProgress& onBytes,
                                                      std::stop_token stop) {
    if (listedSize >= 0) {
        request.maximumBodyBytes = static_cast<std::size_t>(std::max<std::uint64_t>(listedSize, errorPageBytes));
    }
    try {
        return sharedSession().download(request, folder, onBytes, stop);
    } catch (const net::TransportError& error) {
        if (error.code() == net::TransportError::Code::cancelled) throw CancellationError();
        if (error.code() == net::TransportError::Code::dataLengthExceedsMaximum && listedSize >= 0) {
            throw net::TransportError(error.code(), "the server sent more than the " + std::to_string(listedSize) +
                                                        " bytes the listing gives");
        }
        throw;
    }
}

std::optional<std::vector<DownloadUtils::ListingEntry>> DownloadUtils::readListing(const std::vector<uint8_t>& body,
                                                                                   std::string_view folder,
                                                                                   const AppLogger& logger,
                                                                                   std::string_view what) {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    const std::string place = folder.empty() ? std::string("the repository") : std::string(folder);
    if (auto reason = boundedjson::nestingError(text)) {
        logger.error("The " + std::string(what) + " of " + place + " " + *reason);
        throw HubError::invalidResponse();
    }
    // Entries are counted before parsing: a listing of millions of small objects is refused
    // before it is built. (Counting them with the parser's callback cost a walk of the whole array
    // at the end of every object in it.)
    if (boundedjson::outermostEntries(text) > maximumListingEntries) {
        logger.error("The " + std::string(what) + " of " + place + " holds more than " + std::to_string(maximumListingEntries) +
                     " entries");
        throw HubError::invalidResponse();
    }
    const auto listing = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (listing.is_discarded()) throw HubError::invalidResponse();
    if (!listing.is_array()) return std::nullopt;
    if (!std::all_of(listing.begin(), listing.end(), [](const auto& entry) { return entry.is_object(); }))
        return std::nullopt;

    std::vector<ListingEntry> result;
    std::size_t refused = 0;
    std::string firstRefused;
    for (const auto& item : listing) {
        auto entry = readListingEntry(item);
        if (!entry) continue;
        if (!isStrictlyBelow(entry->path, folder)) {
            if (refused++ == 0) firstRefused = entry->path;
            continue;
        }
        result.push_back(std::move(*entry));
    }
    if (refused > 0) {
        logger.warning("Skipping " + std::to_string(refused) + " " + std::string(what) + " " +
                       (refused == 1 ? "entry" : "entries") + " outside " + place + " (the first: " + firstRefused +
                       ")");
    }
    return result;
}

void DownloadUtils::downloadRepo(Repo repo, const std::filesystem::path& directory,
                                 const std::optional<std::string>& variant, const ProgressHandler& progressHandler,
                                 std::stop_token stop) {
    const std::string folderName(repo.folderName());
    logger().info("Downloading " + folderName + " from HuggingFace...");
    const auto repoFolder = directory / folderName;
    std::filesystem::create_directories(repoFolder);
    const RunningDownload running(repoFolder);

    RepoDownload run(repo, variant, stop);
    if (progressHandler) progressHandler(DownloadProgress{0, DownloadPhase::listing()});
    run.listDirectory(run.subPath(), 0);

    const auto& files = run.files();
    const int n = static_cast<int>(files.size());
    logger().info("Found " + std::to_string(n) + " files to download");
    int64_t total = 0;
    for (const auto& file : files) total = plusSize(total, file.size);
    int64_t completedBytes = 0;

    for (int i = 0; i < n; ++i) {
        checkCancellation(stop);
        const auto& file = files[i];
        std::string localPath = file.path;
        if (!run.subPath().empty() && startsWith(localPath, run.subPath() + "/")) {
            localPath = localPath.substr(run.subPath().size() + 1);
        }
        const auto destination = repoFolder / localPath;

        std::error_code existsError;
        if (std::filesystem::exists(std::filesystem::symlink_status(destination, existsError))) {
            completedBytes = plusSize(completedBytes, file.size);
            continue;
        }
        std::filesystem::create_directories(destination.parent_path());
        if (file.size == 0) {
            const int descriptor = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (descriptor < 0 || ::close(descriptor) != 0) {
                throw std::filesystem::filesystem_error("cannot create file", destination,
                                                        std::error_code(errno, std::generic_category()));
            }
            continue;
        }

        auto url = ModelRegistry::resolveModel(std::string(repo.remotePath()), net::percentEncodePath(file.path));
        auto request = authorizedRequest(url);
        net::ByteProgress onBytes;
        if (progressHandler && total >= 1) {
            const int64_t before = completedBytes;
            onBytes = [&progressHandler, before, total, i, n](int64_t written, int64_t) {
                double fraction = std::min((static_cast<double>(before) + static_cast<double>(written)) / 2.0 /
                                               static_cast<double>(total),
                                           0.5);
                progressHandler(DownloadProgress{fraction, DownloadPhase::downloading(i, n)});
            };
        }

        // The body streams into a temporary file beside its destination and takes the final
        // name only once it is complete, so no partial file ever sits under that name.
        std::optional<net::DownloadResult> result;
        result.emplace(downloadListedFile(request, file.size, destination.parent_path(), onBytes, stop));
        const auto& response = result->response;
        if (!response.isHTTP) throw HuggingFaceDownloadError::invalidResponse();
        if (response.statusCode == 429 || response.statusCode == 503) {
            throw HuggingFaceDownloadError::rateLimited(response.statusCode, "Rate limited while downloading " + file.path);
        }
        if (!response.isSuccess()) {
            throw HuggingFaceDownloadError::downloadFailed(
                file.path, std::make_exception_ptr(HTTPStatusError(response.statusCode)));
        }
        if (auto mismatch = listedSizeMismatch(result->file.path(), file.size)) {
            throw HuggingFaceDownloadError::downloadFailed(file.path, std::make_exception_ptr(sonvale::Error(*mismatch)));
        }
        // Renaming over a file replaces it in one step: another download of the same repository
        // may have put the file there meanwhile, and its readers must never find the name
        // missing. Only a folder in the way has to go first.
        std::error_code ignored;
        if (std::filesystem::is_directory(std::filesystem::symlink_status(destination, ignored)))
            std::filesystem::remove_all(destination, ignored);
        result->file.moveTo(destination);

        completedBytes = plusSize(completedBytes, file.size);
        int k = i + 1;
        if (k % 10 == 0 || i == n - 1) logger().info("Downloaded " + std::to_string(k) + "/" + std::to_string(n) + " files");
        if (progressHandler) {
            double fraction = total >= 1 ? static_cast<double>(completedBytes) / 2.0 / static_cast<double>(total)
                                         : static_cast<double>(i + 1) / 2.0 / static_cast<double>(n);
            progressHandler(DownloadProgress{fraction, DownloadPhase::downloading(i + 1, n)});
        }
    }

    for (const auto& name : run.required()) {
        if (!std::filesystem::exists(repoFolder / name)) throw HuggingFaceDownloadError::modelNotFound(name);
    }
    logger().info("Downloaded all required models for " + folderName);
}

}  // namespace sonvale
