#pragma once
// Makes sure one remote file exists at one local path: one plain GET through the caller's
// session (no token, the session's own timeout), the body handed to a writer (data mode)
// or streamed into a temporary file beside the destination and handed to a mover (file
// mode). A second operation fetches one file into memory with the same status rule.
//
// A body held in memory is bounded: a broken server or proxy that answers without end, or with
// gigabytes, ends the transfer with net::TransportError dataLengthExceedsMaximum once it passes
// the bound, before it can exhaust memory. Callers give the size of the largest real file of
// the kind they fetch.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Net/Session.hpp"
#include "Sonvale/Shared/Error.hpp"

namespace sonvale {

class AppLogger;

class AssetDownloader {
public:
    AssetDownloader() = delete;

    /// The most bytes a body held in memory may have when the caller gives no bound of its own.
    static constexpr std::size_t defaultMaximumBodyBytes = std::size_t{256} << 20;

    /// Stores a body at a destination; may throw; must be safe to call from any thread.
    using DataWriter = std::function<void(const std::vector<uint8_t>& data, const std::filesystem::path& destination)>;
    /// Puts a downloaded temporary file in place; may throw; safe to call from any thread.
    using FileMover = std::function<void(const std::filesystem::path& temporaryFile, const std::filesystem::path& destination)>;

    struct TransferMode {
        enum class Kind { data, file };
        Kind kind = Kind::data;
        DataWriter writer;  // data mode
        FileMover mover;    // file mode

        static TransferMode data(DataWriter writer = defaultDataWriter);
        static TransferMode file(FileMover mover = defaultFileMover);
    };

    struct Descriptor {
        /// Human-readable name of the asset, for log lines and the error.
        std::string description;
        net::Url remoteURL;
        std::filesystem::path destinationURL;
        /// When true, an existing file at the destination ends the operation without a request.
        bool skipIfExists = false;
        TransferMode transferMode;
        /// The most body bytes accepted; a longer answer fails with net::TransportError
        /// dataLengthExceedsMaximum and writes nothing. nullopt: defaultMaximumBodyBytes in data
        /// mode (the body is held in memory), no bound in file mode.
        std::optional<std::size_t> maximumBodyBytes;
    };

    class Error : public sonvale::Error {
    public:
        enum class Case { invalidResponse };
        /// "Unexpected response (status <code>) while downloading <description>"; the code is
        /// -1 when the response was not an HTTP response.
        static Error invalidResponse(std::string description, int statusCode);

        Case kind() const { return Case::invalidResponse; }
        const std::string& assetDescription() const { return assetDescription_; }
        int statusCode() const { return statusCode_; }

    private:
        Error(std::string assetDescription, int statusCode);
        std::string assetDescription_;
        int statusCode_;
    };

    /// Writes the data atomically: a temporary file in the destination's folder replaces
    /// the destination in one step. Throws std::filesystem::filesystem_error.
    static void defaultDataWriter(const std::vector<uint8_t>& data, const std::filesystem::path& destination);
    /// Removes whatever is at the destination, then moves the temporary file there.
    static void defaultFileMover(const std::filesystem::path& temporaryFile, const std::filesystem::path& destination);

    /// Returns the destination once the asset is there. Throws Error, net::TransportError,
    /// the writer's or mover's error, filesystem errors and CancellationError.
    static std::filesystem::path ensure(const Descriptor& descriptor, const net::Session& session,
                                        const AppLogger& logger, std::stop_token stop = {});

    /// The body of one GET whose status is 200...299, of at most `maximumBytes` bytes. Throws
    /// Error or net::TransportError (dataLengthExceedsMaximum for a longer body).
    static std::vector<uint8_t> fetchData(const net::Url& url, const std::string& description,
                                          const net::Session& session, const AppLogger& logger,
                                          std::stop_token stop = {},
                                          std::size_t maximumBytes = defaultMaximumBodyBytes);
};

}  // namespace sonvale
