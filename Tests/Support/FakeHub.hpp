#pragma once
// A model hub on 127.0.0.1 for tests: it serves repository listings at
// "/api/models/<owner>/<name>/tree/main[/<folder>]" (a JSON array of the folder's direct
// children with "type", "path" and, for files, "size") and files at
// "/<owner>/<name>/resolve/main/<path>", answers chosen requests with an error status on
// demand (429, 503, ...), and records every request with its headers. Each hub listens on
// a free port of its own, so tests may run in parallel.
//
//   testsupport::FakeHub hub;
//   hub.addFile("Veyrant/silero-vad-coreml", "model.mlmodelc/coremldata.bin", "x");
//   auto environment = hub.useAsModelHub();   // REGISTRY_URL -> this hub, no token, no proxy
//   hub.failRequests(429, 2, "/api/models/"); // the next two listings are rate-limited
//   ... run the download ...
//   EXPECT_EQ(hub.fileRequests().size(), 1u);

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Sonvale/Shared/Environment.hpp"

namespace testsupport {

class FakeHub {
public:
    struct ReceivedRequest {
        std::string method;
        /// The request target as it arrived, percent-escapes included.
        std::string target;
        /// The decoded path (without the query).
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;

        /// The first header of this name, ignoring case.
        std::optional<std::string> header(const std::string& name) const;
    };

    struct Reply {
        int status = 200;
        std::string body;
        std::string contentType = "application/octet-stream";
        std::vector<std::pair<std::string, std::string>> headers;
        /// Sends generatedByte(0 ..< n) instead of `body`, produced while sending.
        std::optional<size_t> generatedLength;
        /// Sends the generated body in chunks without announcing its length, as a stream that
        /// has no Content-Length does.
        bool chunked = false;
        /// Announces this Content-Length but closes the connection once `body` was sent.
        std::optional<size_t> declaredLength;
        /// Holds the answer back until releaseStalled() (or the hub stops).
        bool stall = false;
        /// Sends this many bytes of the answer (body or generated), then holds the rest back
        /// until releaseStalled() (or the hub stops): a download caught in the middle of a file.
        std::optional<size_t> stallAfter;

        static Reply of(int status, std::string body, std::string contentType = "text/plain");
    };
    /// A custom answer for one path; nullopt lets the hub answer as usual.
    using Handler = std::function<std::optional<Reply>(const ReceivedRequest&)>;

    /// Points the engine at a hub for the object's lifetime: "REGISTRY_URL" is the hub's
    /// base URL; "MODEL_REGISTRY_URL", the three token variables and both proxy variables
    /// read as unset.
    class EngineEnvironment {
    public:
        explicit EngineEnvironment(const std::string& baseURL);

    private:
        std::vector<std::unique_ptr<sonvale::ScopedEnvironment>> entries_;
    };

    FakeHub();
    ~FakeHub();
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    int port() const;
    /// "http://127.0.0.1:<port>", without a trailing slash.
    std::string baseURL() const;
    std::unique_ptr<EngineEnvironment> useAsModelHub() const;

    // Repository content. `repo` is a hub path such as "Veyrant/parakeet-tdt-0.6b-v3-coreml";
    // `path` is the file's path from the repository root. Parent folders appear in listings.
    void addFile(const std::string& repo, const std::string& path, std::string contents);
    /// A file of `size` bytes of generatedByte(i), produced while sending (for large bodies).
    void addGeneratedFile(const std::string& repo, const std::string& path, size_t size);
    /// The listing shows this file without a "size" member.
    void omitSizeInListing(const std::string& repo, const std::string& path);
    void addDirectory(const std::string& repo, const std::string& path);
    /// Replaces the listing of one folder ("" for the root) by a raw answer.
    void setListing(const std::string& repo, const std::string& folder, std::string body, int status = 200);
    /// Answers the next `times` requests (-1: every request) whose decoded path begins with
    /// `pathPrefix` with `status` and a short text body.
    void failRequests(int status, int times = 1, std::string pathPrefix = "");
    /// A custom handler for one decoded path, consulted before everything else. A path
    /// ending in "*" serves every path that begins with the text before it.
    void route(const std::string& path, Handler handler);
    /// Lets every stalled answer go (and answers later stalls at once).
    void releaseStalled();
    /// Waits until an answer with `stallAfter` has sent its bytes up to that point; false when
    /// `timeout` passes first.
    bool waitForStallPoint(std::chrono::milliseconds timeout);

    static char generatedByte(size_t index);
    static std::string generatedContents(size_t size);

    std::vector<ReceivedRequest> requests() const;
    /// Requests to "/api/models/...".
    std::vector<ReceivedRequest> listingRequests() const;
    /// Requests to ".../resolve/main/...".
    std::vector<ReceivedRequest> fileRequests() const;
    void clearRequests();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace testsupport
