#pragma once
// Getting models from the model hub into the local cache and loading them.
//
// - downloadRepo lists a repository depth-first through the hub's tree API, keeps the files
//   a model family needs, skips what already exists, streams the rest to disk (each file
//   lands under its final name only when complete) and checks the required names.
// - loadModels makes sure the required names are present (downloading only when one is
//   missing), checks each requested bundle and loads it through the model runtime. When a
//   file is missing or unreadable, or the download failed, it deletes what that attempt was
//   fetching (the required names that were missing) and the bundle that failed, and runs the
//   whole sequence once more; everything else in the folder (other variants' models that
//   load, shared files) stays. A bundle the runtime cannot run (an unregistered program,
//   operations it lacks) keeps its files and fails at once with the runtime's reason.
// - A download that died mid-file (the process was killed) leaves its temporary files beside
//   their destinations; the next download of the same repository removes them, unless another
//   download of it, in any process, is still running.
// - Every hub request is a GET with a 1800 s timeout and, when a token is set, a bearer
//   header. The token goes only to the configured hub's own origin, over https (plain http
//   only to a loopback hub), never after a redirect to another origin, and is never logged.
//
// Progress runs from 0 to 0.5 while downloading and from 0.5 to 1 while loading.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/ML/ComputeUnits.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Platform/Net/Session.hpp"
#include "Sonvale/AssetDownloader.hpp"
#include "Sonvale/Repo.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/Error.hpp"

namespace sonvale {

class DownloadUtils {
public:
    DownloadUtils() = delete;

    /// The logger of every line the downloads write (category "DownloadUtils").
    static const AppLogger& logger();

    struct DownloadConfig {
        /// Seconds a hub request may stay idle.
        double timeout = 1800;
        static DownloadConfig defaultConfig() { return {}; }
    };

    struct DownloadPhase {
        enum class Kind { downloading, compiling, listing };
        Kind kind = Kind::listing;
        int completedFiles = 0;  // downloading
        int totalFiles = 0;      // downloading
        std::string modelName;   // compiling

        static DownloadPhase downloading(int completedFiles, int totalFiles);
        static DownloadPhase compiling(std::string modelName);
        static DownloadPhase listing();
        bool operator==(const DownloadPhase&) const = default;
    };

    struct DownloadProgress {
        /// 0 to 1 over download (first half) and loading (second half).
        double fractionCompleted = 0;
        DownloadPhase phase;
        bool operator==(const DownloadProgress&) const = default;
    };
    /// Receives progress; with byte reports during transfers it may be called often.
    using ProgressHandler = std::function<void(const DownloadProgress&)>;

    class HuggingFaceDownloadError : public sonvale::Error {
    public:
        enum class Case { rateLimited, downloadFailed, modelNotFound, invalidResponse };

        /// "Hugging Face rate limit encountered: " + message.
        static HuggingFaceDownloadError rateLimited(int statusCode, std::string message);
        /// "Failed to download " + path + ": " + the underlying error's description.
        static HuggingFaceDownloadError downloadFailed(std::string path, std::exception_ptr underlying);
        /// "Model file not found: " + path.
        static HuggingFaceDownloadError modelNotFound(std::string path);
        /// "Received an invalid response from Hugging Face."
        static HuggingFaceDownloadError invalidResponse();

        Case kind() const { return kind_; }
        int statusCode() const { return statusCode_; }
        const std::string& message() const { return message_; }
        const std::string& path() const { return path_; }
        std::exception_ptr underlying() const { return underlying_; }

    private:
        HuggingFaceDownloadError(Case kind, std::string description);
        Case kind_;
        int statusCode_ = 0;
        std::string message_;
        std::string path_;
        std::exception_ptr underlying_;
    };

    /// An HTTP answer outside 200...299 where a body was expected; the underlying error of
    /// downloadFailed. "The operation couldn’t be completed. (HTTP error 404.)"
    class HTTPStatusError : public sonvale::Error {
    public:
        explicit HTTPStatusError(int statusCode);
        int statusCode() const { return statusCode_; }

    private:
        int statusCode_;
    };

    /// A model bundle that is missing or malformed on disk.
    class FileError : public sonvale::Error {
    public:
        enum class Code { fileNoSuchFile, fileReadCorruptFile };
        FileError(Code code, std::filesystem::path path, std::string description);
        Code code() const { return code_; }
        const std::filesystem::path& path() const { return path_; }

    private:
        Code code_;
        std::filesystem::path path_;
    };

    using LoadedModels = std::map<std::string, ml::Model>;

    /// A listing deeper than this many folders below the repository is refused.
    static constexpr int maximumListingDepth = 32;

    /// Whether a listed path names something strictly inside `folder` ("" for the repository
    /// root): relative, no empty, "." or ".." segment, no NUL, and below the folder.
    static bool isStrictlyBelow(std::string_view path, std::string_view folder);

    /// One entry of a hub folder listing.
    struct ListingEntry {
        std::string path;
        bool isDirectory = false;
        int64_t size = -1;  // -1 when the listing gave no integer size
    };

    /// The entry when it names a file or a folder by a string path; none for anything else
    /// (the caller still checks where the path leads).
    static std::optional<ListingEntry> readListingEntry(const nlohmann::json& entry);

    /// Bounds of one folder listing. A real folder lists a few hundred entries in a few hundred
    /// kilobytes; an answer past either bound is refused whole before it can fill memory.
    static constexpr std::size_t maximumListingBytes = 4 * 1024 * 1024;
    static constexpr std::size_t maximumListingEntries = 10000;

    /// Why a fetched body may not take its name, or nothing when it may: when the listing gave
    /// the file's size, the body must be exactly that long. A body cut short by a connection
    /// that closed without a stated length, or a proxy's or portal's page answered with 200,
    /// would otherwise sit under the file's name, and an existing file is never fetched again.
    static std::optional<std::string> listedSizeMismatch(const std::filesystem::path& body, int64_t listedSize);

    /// The request of one folder listing: authorizedRequest with the listing's byte bound, so
    /// a longer answer ends the transfer (TransportError dataLengthExceedsMaximum).
    static net::Request listingRequest(const net::Url& url);

    /// Room for an error page (a rate limit, a missing file) in the answer for a listed file
    /// smaller than that: its status, not its length, must decide what went wrong.
    static constexpr std::size_t errorPageBytes = 64 * 1024;

    /// Streams one listed file into a new temporary file in `folder`. When the listing gave the
    /// file's size, an answer longer than that (or than errorPageBytes, for a small file) is cut
    /// off as it arrives: a server that sends without end must not fill the disk. Throws
    /// net::TransportError (dataLengthExceedsMaximum naming the listed size) and
    /// CancellationError; the caller checks the status and then listedSizeMismatch.
    static net::DownloadResult downloadListedFile(net::Request request, int64_t listedSize,
                                                  const std::filesystem::path& folder,
                                                  const net::ByteProgress& onBytes = {}, std::stop_token stop = {});

    /// One folder's listing from the hub's answer, the reader of every listing. The entries
    /// naming a file or a folder strictly below `folder` ("" the repository root), in the
    /// answer's order; entries leading elsewhere are left out and reported in one warning on
    /// `logger` that counts them (`what` names the listing, e.g. "Mimi encoder listing").
    /// Nothing for JSON of another shape than an array of objects. Throws invalidResponse for
    /// an answer that is no JSON, nests deeper than the JSON bound, or holds more than
    /// maximumListingEntries entries (after one error line).
    static std::optional<std::vector<ListingEntry>> readListing(const std::vector<uint8_t>& body,
                                                                std::string_view folder, const AppLogger& logger,
                                                                std::string_view what);

    // --- Session and requests ---

    /// The one session of all hub requests, made on first use with the proxies of
    /// "https_proxy" and "http_proxy" as they are at that moment.
    static const net::Session& sharedSession();
    /// The configuration the shared session is made from (read from the environment now).
    static net::SessionConfiguration sharedSessionConfiguration();
    /// The first present of "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN".
    static std::optional<std::string> huggingFaceToken();
    /// A GET of this URL with the hub timeout and, where it may go there, the bearer token.
    static net::Request authorizedRequest(const net::Url& url);

    // --- Repository download ---

    /// Brings the repository's needed files into directory / repo.folderName(). On return
    /// every required name exists there. Throws HuggingFaceDownloadError,
    /// ModelRegistry::Error, net::TransportError, std::filesystem::filesystem_error and
    /// CancellationError.
    static void downloadRepo(Repo repo, const std::filesystem::path& directory,
                             const std::optional<std::string>& variant = std::nullopt,
                             const ProgressHandler& progressHandler = {}, std::stop_token stop = {});

    /// The most bytes a single fetch holds in memory unless its caller allows more: a broken
    /// server or proxy that answers without end fails (net::TransportError
    /// dataLengthExceedsMaximum) instead of exhausting memory. One bound for every downloaded
    /// body held in memory: the asset downloader's.
    static constexpr std::size_t maximumFetchBytes = AssetDownloader::defaultMaximumBodyBytes;

    /// One authorised GET; body and response exactly as received (no status check), the body
    /// of at most `maximumBytes` bytes (a longer one throws dataLengthExceedsMaximum).
    static net::DataResult fetchWithAuth(const net::Url& url, std::size_t maximumBytes = maximumFetchBytes);

    /// An authorised GET retried up to maxAttempts times, waiting minBackoff × 2^(attempt−1)
    /// seconds between attempts; returns the first successful body. Rate limits (429, 503)
    /// fail an attempt with rateLimited, other statuses with invalidResponse, a body longer
    /// than `maximumBytes` with dataLengthExceedsMaximum. The wait ends early with
    /// CancellationError when a stop is requested.
    static std::vector<uint8_t> fetchHuggingFaceFile(const net::Url& url, const std::string& description,
                                                     int maxAttempts, double minBackoff, std::stop_token stop = {},
                                                     std::size_t maximumBytes = maximumFetchBytes);

    // --- Loading ---

    /// Loads the named bundles of the repository (names with extension, in this order),
    /// downloading first when a required name is missing, with one clean retry unless the
    /// runtime refused files it read (see freshDownloadCanHelp).
    static LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                   const std::filesystem::path& directory, ml::ComputeUnits computeUnits,
                                   const std::optional<std::string>& variant = std::nullopt,
                                   const ProgressHandler& progressHandler = {}, std::stop_token stop = {});

    /// Whether deleting the bundles and downloading them again may cure this load failure:
    /// only when a file was missing or unreadable.
    static bool freshDownloadCanHelp(const ml::ModelError& error);

    /// Deletes `folder` with everything in it, as std::filesystem::remove_all does, but never
    /// under a running download: each folder, and each folder inside it, is held alone
    /// (FolderLock) before its contents go, waiting (after saying so) while a download or a
    /// compilation in it, in this thread's process or another, runs. A download that was
    /// waiting for a deleted folder then works in a new one. Nothing there: nothing happens.
    /// Throws std::filesystem::filesystem_error. The lock is let go on return, so the caller
    /// may download into the folder next; it must hold no lock on the folder itself.
    static void removeModelFolder(const std::filesystem::path& folder);
    /// The same, reporting a failure in `error` (cleared first) instead of throwing.
    static void removeModelFolder(const std::filesystem::path& folder, std::error_code& error);

    /// Deletes directory / repo.folderName() (as removeModelFolder); never fails.
    static void clearModelCache(Repo repo, const std::filesystem::path& directory);
    /// Deletes both engine cache roots (Application Support "Sonvale/Models" and
    /// "~/.cache/sonvale/Models") as removeModelFolder does; never fails.
    static void clearAllModelCaches();

private:
    /// What one attempt touched, so that its failure removes only that. With `fetchMissing`
    /// an attempt downloads what is missing even when every required name is there (a
    /// requested bundle outside the required set was removed).
    struct LoadAttempt {
        std::vector<std::string> fetching;       // required names missing when it began
        std::optional<std::string> failedModel;  // the requested bundle being checked or loaded
    };
    static LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                       const std::filesystem::path& directory, ml::ComputeUnits computeUnits,
                                       const std::optional<std::string>& variant,
                                       const ProgressHandler& progressHandler, std::stop_token stop,
                                       LoadAttempt& attempt, bool fetchMissing = false);
    /// Removes the attempt's leftovers from the repository folder once no download into it
    /// runs (see removeModelFolder), ignoring failures.
    static void removeAttempt(Repo repo, const std::filesystem::path& directory, const LoadAttempt& attempt);
};

}  // namespace sonvale
