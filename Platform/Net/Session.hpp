#pragma once
// An HTTP session over libcurl: GET requests answered into memory or streamed into a
// temporary file with a running byte count. Redirects are followed here, not by the
// client library, so that an "Authorization" header never travels to another origin (other
// scheme, host or port) than the one it was set for. Requests run on the caller's thread;
// one session may serve several threads at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <vector>

#include "Platform/Net/Request.hpp"
#include "Platform/Net/Response.hpp"
#include "Platform/Net/SessionConfiguration.hpp"
#include "Platform/Net/TemporaryFile.hpp"
#include "Platform/Net/TransportError.hpp"

namespace net {

namespace detail {
class BodySink;
}

struct DataResult {
    Response response;
    std::vector<uint8_t> body;
};

struct DownloadResult {
    Response response;
    /// The body; removed with this object unless moved into place.
    TemporaryFile file;
};

/// Called after each piece of a body was written: bytes written so far and the expected
/// total (-1 when the server did not say). Runs on the requesting thread.
using ByteProgress = std::function<void(int64_t totalBytesWritten, int64_t totalBytesExpectedToWrite)>;

class Session {
public:
    explicit Session(SessionConfiguration configuration = SessionConfiguration::defaultConfig());

    const SessionConfiguration& configuration() const { return configuration_; }

    /// Sends the request and returns the whole body in memory. Throws TransportError.
    DataResult data(const Request& request, std::stop_token stop = {}) const;

    /// Sends the request and streams the body into a new temporary file in
    /// `temporaryFolder`. Throws TransportError (cannotWriteToFile when the folder is not
    /// writable); no file is left behind on failure.
    DownloadResult download(const Request& request, const std::filesystem::path& temporaryFolder,
                            const ByteProgress& onProgress = {}, std::stop_token stop = {}) const;

private:
    Response perform(const Request& request, detail::BodySink& sink, std::stop_token stop) const;

    SessionConfiguration configuration_;
};

}  // namespace net
