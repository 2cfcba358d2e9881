/*
 * Fetches a remote file and puts it at a local path, or returns its bytes. ensure prepares the
 * folder, runs the request, checks the status and only then calls the writer or mover, so a
 * refused answer doesn't replace an existing copy. fetchData shares the same cancellation and
 * status helpers but stores nothing. The default writer and mover both finish by putting a
 * complete file in place of the destination.
 */
#include "Sonvale/AssetDownloader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <optional>

#include "Platform/Net/TemporaryFile.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/Cancellation.hpp"

namespace sonvale {
namespace {

// Runs a transfer and turns the network layer's cancelled code into CancellationError, so callers
// see a stop as a cancellation and not as a failed download. Other transport errors pass through
// unchanged.
template <typename Body>
auto withCancellation(Body body) {
    try {
        return body();
    } catch (const net::TransportError& error) {
        if (error.code() == net::TransportError::Code::cancelled) throw CancellationError();
        throw;
    }
}

/// Throws invalidResponse unless the answer is HTTP with a status from 200 to 299.
void requireSuccess(const net::Response& response, const std::string& description) {
    if (!response.isSuccess()) {
        throw AssetDownloader::Error::invalidResponse(description, response.isHTTP ? response.statusCode : -1);
    }
}

}  // namespace

// Only the member matching `kind` is set; ensure looks at `kind` first and then at that member
// alone.
AssetDownloader::TransferMode AssetDownloader::TransferMode::data(DataWriter writer) {
    TransferMode mode;
    mode.kind = Kind::data;
    mode.writer = std::move(writer);
    return mode;
}

AssetDownloader::TransferMode AssetDownloader::TransferMode::file(FileMover mover) {
    TransferMode mode;
    mode.kind = Kind::file;
    mode.mover = std::move(mover);
    return mode;
}

// The base class is initialised before the members, so the message reads the description before it
// is moved away.
AssetDownloader::Error::Error(std::string assetDescription, int statusCode)
    : sonvale::Error("Unexpected response (status " + std::to_string(statusCode) + ") while downloading " +
                     assetDescription),
      assetDescription_(std::move(assetDescription)),
      statusCode_(statusCode) {}

AssetDownloader::Error AssetDownloader::Error::invalidResponse(std::string description, int statusCode) {
    return Error(std::move(description), statusCode);
}

void AssetDownloader::defaultDataWriter(const std::vector<uint8_t>& data, const std::filesystem::path& destination) {
    // A bare file name such as "model.bin" has no parent path, so the current folder stands in.
    // The temporary file has to share the destination's folder for the final move to be a rename
    // within one file system.
    auto folder = destination.parent_path().empty() ? std::filesystem::path(".") : destination.parent_path();
    auto temporary = net::TemporaryFile::create(folder, ".asset-");
    // Written through the descriptor so that the system's reason (a full disk, say) reaches the
    // caller as it is.
    const auto fail = [&](const char* what) {
        // Reads errno, so it must be called before anything else can overwrite the value of the
        // failed call.
        throw std::filesystem::filesystem_error(what, temporary.path(), std::error_code(errno, std::generic_category()));
    };
    const int descriptor = ::open(temporary.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (descriptor < 0) fail("cannot write the asset");
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t written = ::write(descriptor, data.data() + done, data.size() - done);
        // A signal interrupted the call before any byte was written, so the same range is tried
        // again.
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
            const int error = errno;
            ::close(descriptor);
            // close may set errno itself; the write's own reason is put back for fail to report.
            errno = error;
            fail("cannot write the asset");
        }
        // write may take fewer bytes than asked: if 6 of 10 are taken, the next call starts at
        // offset 6 with 4 left.
        done += static_cast<std::size_t>(written);
    }
    // Some file systems report a failed write only on close, so this is checked before the old
    // copy is replaced.
    if (::close(descriptor) != 0) fail("cannot write the asset");
    temporary.moveTo(destination);
}

void AssetDownloader::defaultFileMover(const std::filesystem::path& temporaryFile,
                                       const std::filesystem::path& destination) {
    // Renaming over an earlier copy replaces it in one step, so a reader never finds the asset
    // missing; only a folder in the way has to go first.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(destination))) std::filesystem::remove_all(destination);
    std::error_code error;
    std::filesystem::rename(temporaryFile, destination, error);
    // rename can't cross file systems. The source is removed only after the copy is in place, so a
    // failed copy leaves it there.
    if (error == std::errc::cross_device_link) {
        net::TemporaryFile::copyIntoPlace(temporaryFile, destination);
        std::filesystem::remove(temporaryFile);
    } else if (error) {
        throw std::filesystem::filesystem_error("cannot move the asset into place", temporaryFile, destination, error);
    }
}

std::filesystem::path AssetDownloader::ensure(const Descriptor& descriptor, const net::Session& session,
                                              const AppLogger& logger, std::stop_token stop) {
    const auto& destination = descriptor.destinationURL;
    // Existence alone counts: an existing copy is never refreshed in this mode.
    if (descriptor.skipIfExists && std::filesystem::exists(destination)) return destination;

    auto folder = destination.parent_path().empty() ? std::filesystem::path(".") : destination.parent_path();
    // Must precede the request, because file mode streams its temporary file into this folder.
    std::filesystem::create_directories(folder);
    logger.info("Downloading " + descriptor.description + "\u2026");

    net::Request request(descriptor.remoteURL);
    const auto& mode = descriptor.transferMode;
    if (mode.kind == TransferMode::Kind::file) {
        request.maximumBodyBytes = descriptor.maximumBodyBytes;
        // `result` owns the temporary file and has to outlive the mover call below.
        auto result = withCancellation([&] { return session.download(request, folder, {}, stop); });
        requireSuccess(result.response, descriptor.description);
        if (mode.mover) mode.mover(result.file.path(), destination);
        // Whatever the mover left behind at the temporary path goes with `result`.
    } else {
        request.maximumBodyBytes = descriptor.maximumBodyBytes.value_or(defaultMaximumBodyBytes);
        auto result = withCancellation([&] { return session.data(request, stop); });
        requireSuccess(result.response, descriptor.description);
        if (mode.writer) mode.writer(result.body, destination);
    }
    logger.info("Cached " + descriptor.description + " at " + destination.string());
    return destination;
}

std::vector<uint8_t> AssetDownloader::fetchData(const net::Url& url, const std::string& description,
                                                const net::Session& session, const AppLogger& logger,
                                                std::stop_token stop, std::size_t maximumBytes) {
    // The address may carry a user name and password, which must not reach the log.
    logger.debug("Fetching " + description + " from " + net::redactUserInfo(url.string()));
    net::Request request(url);
    request.maximumBodyBytes = maximumBytes;
    auto result = withCancellation([&] { return session.data(request, stop); });
    requireSuccess(result.response, description);
    // A member of a local isn't moved implicitly on return; without std::move the whole body would
    // be copied.
    return std::move(result.body);
}

}  // namespace sonvale
