/*
 * Fetches a URL with libcurl, one blocking transfer per hop, and hands back the body in memory or
 * in a temporary file. perform runs the redirect loop: each hop gets a fresh curl handle and a Hop
 * record, which the callbacks fill while they feed the BodySink; to stop a transfer they set a
 * flag in it. Afterwards perform turns a flag into a TransportError, follows the redirect found,
 * or returns the Response. An HTTP error status such as 404 is an ordinary Response, so callers
 * check it themselves.
 */
#include "Platform/Net/Session.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "Platform/Loader/LazyLibrary.hpp"
#include "Platform/Text/Ascii/AsciiCase.hpp"

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

// The client library's functions, from the library opened at the first request: a start
// that makes none (most of the application's) never maps it and its TLS, Kerberos, LDAP
// and SSH dependencies. Its soname is the one its major version has kept since 2006.
struct CurlLibrary {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    // Variadic, like easy_getinfo: arguments must have exactly the type the option expects, which
    // is why flags are passed as 0L and 1L.
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    std::string failure;  // why the library could not be used, empty when it can
};

const CurlLibrary& curlLibrary() {
    // A function-local static runs its initialiser once even when threads race, so global_init is
    // called once. The initialiser records a failure instead of throwing; a throw would leave the
    // static unset and make the next call try again. Later calls therefore report the same
    // failure.
    static const CurlLibrary library = [] {
        CurlLibrary functions;
        loader::LazyLibrary opened("libcurl.so.4");
        opened.bind("curl_global_init", functions.global_init);
        opened.bind("curl_easy_init", functions.easy_init);
        opened.bind("curl_easy_setopt", functions.easy_setopt);
        opened.bind("curl_easy_perform", functions.easy_perform);
        opened.bind("curl_easy_getinfo", functions.easy_getinfo);
        opened.bind("curl_easy_strerror", functions.easy_strerror);
        opened.bind("curl_easy_cleanup", functions.easy_cleanup);
        opened.bind("curl_slist_append", functions.slist_append);
        opened.bind("curl_slist_free_all", functions.slist_free_all);
        if (!opened.ok()) {
            functions.failure = opened.failure();
        } else if (CURLcode code = functions.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
            functions.failure = functions.easy_strerror(code);
        }
        return functions;
    }();
    if (!library.failure.empty()) {
        throw TransportError(TransportError::Code::other,
                             "The HTTP client could not be initialised: " + library.failure);
    }
    return library;
}

bool isHttpScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Also removes the line ending curl leaves on header lines, so a line of nothing but "\r\n" comes
// back empty.
std::string trim(std::string_view text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(begin, end - begin + 1));
}

// An IPv6 address needs brackets before a port can follow: "::1" becomes "[::1]", while
// "localhost" stays as it is.
std::string hostForAuthority(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Handles failures curl itself reports; perform checks the callbacks' own flags first. Codes
// without a case here use curl's detailed text for the transfer, or its general text for the code
// when the detail is null or empty.
TransportError transportError(const CurlLibrary& curl, CURLcode code, const char* detail) {
    using Code = TransportError::Code;
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return {Code::unsupportedURL, "unsupported URL"};
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return {Code::cannotFindHost, "A server with the specified hostname could not be found."};
        case CURLE_COULDNT_CONNECT:
            return {Code::cannotConnectToHost, "Could not connect to the server."};
        case CURLE_OPERATION_TIMEDOUT:
            return {Code::timedOut, "The request timed out."};
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2_STREAM:
            return {Code::networkConnectionLost, "The network connection was lost."};
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
            return {Code::badServerResponse, "The server returned a malformed response."};
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
            return {Code::secureConnectionFailed, "A secure connection to the server cannot be made."};
        case CURLE_WRITE_ERROR:
            return {Code::cannotWriteToFile, "The downloaded data could not be written to a file."};
        case CURLE_FILE_COULDNT_READ_FILE:
            return {Code::other, "The file could not be read."};
        default: {
            std::string text = detail && *detail ? detail : curl.easy_strerror(code);
            return {Code::other, text};
        }
    }
}

// Owns the easy handle and the header list together, because curl does not copy the list and needs
// it until the transfer ends. Copying is disabled since two owners would free both twice.
struct CurlHandle {
    explicit CurlHandle(const CurlLibrary& library) : curl(library), easy(library.easy_init()) {}
    ~CurlHandle() {
        curl.slist_free_all(headers);
        if (easy) curl.easy_cleanup(easy);
    }
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;

    const CurlLibrary& curl;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
};

}  // namespace

namespace detail {

/// Where a response body goes. `reset` forgets what a previous hop wrote.
class BodySink {
public:
    virtual ~BodySink() = default;
    virtual bool write(const char* data, size_t size, int64_t expected) = 0;
    virtual void reset() = 0;
    /// The system's error number of the last failed write, 0 when there is none to give.
    virtual int failure() const { return 0; }
};

}  // namespace detail

namespace {

using detail::BodySink;

// The platform's text for a body that could not be stored, with the system's reason when
// there is one: a full disk must read as such, not as a bare failure.
std::string couldNotWrite(int error) {
    const std::string text = "The downloaded data could not be written to a file";
    if (error == 0) return text + ".";
    // For ENOSPC the result ends in ": No space left on device." on Linux.
    return text + ": " + std::error_code(error, std::generic_category()).message() + ".";
}

// Holds the whole body in memory, so maximumBodyBytes is the bound on its growth.
class MemorySink : public BodySink {
public:
    bool write(const char* data, size_t size, int64_t) override {
        body.insert(body.end(), data, data + size);
        return true;
    }
    void reset() override { body.clear(); }
    std::vector<uint8_t> body;
};

class FileSink : public BodySink {
public:
    FileSink(const std::filesystem::path& path, const ByteProgress& onProgress) : onProgress_(onProgress) {
        // There is no O_CREAT: the file has to exist already, and download creates it first. A
        // failed open leaves fd_ negative, which isOpen reports.
        fd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    }
    ~FileSink() override {
        if (fd_ >= 0) ::close(fd_);
    }
    bool isOpen() const { return fd_ >= 0; }

    bool write(const char* data, size_t size, int64_t expected) override {
        size_t done = 0;
        // write may accept part of the data: of 16384 bytes it may take 10000, and the next round
        // offers the remaining 6384. A signal that interrupts it is no failure, so the same part
        // is tried again.
        while (done < size) {
            ssize_t n = ::write(fd_, data + done, size - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                failure_ = errno;
                return false;
            }
            done += static_cast<size_t>(n);
        }
        written_ += static_cast<int64_t>(size);
        // Progress counts whole chunks after they are stored. The callback is held by reference
        // and must outlive the sink.
        if (onProgress_) onProgress_(written_, expected);
        return true;
    }
    void reset() override {
        written_ = 0;
        // Truncating does not move the file offset; without the seek the next write would leave a
        // gap of zeros at the start.
        if (::ftruncate(fd_, 0) == 0) ::lseek(fd_, 0, SEEK_SET);
    }
    // Closes explicitly because some file systems report a write error only at close, and the
    // destructor would ignore it. fd_ is cleared even on failure so that the descriptor is not
    // closed twice.
    bool finish() {
        bool ok = ::close(fd_) == 0;
        if (!ok) failure_ = errno;
        fd_ = -1;
        return ok;
    }
    int failure() const override { return failure_; }

private:
    int fd_ = -1;
    int failure_ = 0;
    int64_t written_ = 0;
    const ByteProgress& onProgress_;
};

/// State of one hop (one request and its answer) shared with curl's callbacks.
struct Hop {
    const CurlLibrary* curl = nullptr;
    BodySink* sink = nullptr;
    CURL* easy = nullptr;
    const Url* url = nullptr;

    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    bool headersComplete = false;
    std::optional<Url> redirectTarget;  // set when this hop's answer is a redirect to follow

    std::chrono::duration<double> idleLimit{60};
    // Starts at the hop's creation, so connecting and waiting for the first header count as idle
    // time too.
    Clock::time_point lastActivity = Clock::now();
    std::stop_token stop;
    bool cancelled = false;
    bool timedOut = false;
    bool sinkFailed = false;
    std::optional<std::size_t> bodyLimit;  // the request's maximumBodyBytes
    std::size_t bodyBytes = 0;
    bool bodyTooLarge = false;

    // Uses the first Location header and resolves it against the hop's URL, so a relative target
    // works. If it does not resolve or leaves http and https, no target is set and the redirect
    // answer itself becomes the response.
    void decideRedirect() {
        redirectTarget.reset();
        if (!isRedirectStatus(status)) return;
        for (const auto& [name, value] : headers) {
            if (!text::equalsIgnoringAsciiCase(name, "Location")) continue;
            auto target = url->resolve(value);
            if (target && isHttpScheme(target->scheme())) redirectTarget = target;
            return;
        }
    }
};

// Curl passes one complete header line per call. Any return value other than the length would
// abort the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* context) {
    auto* hop = static_cast<Hop*>(context);
    size_t length = size * count;
    hop->lastActivity = Clock::now();
    std::string_view line(data, length);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line starts a new header block (after "100 Continue" or a proxy's
        // CONNECT answer the real response follows).
        hop->headers.clear();
        hop->headersComplete = false;
        size_t space = line.find(' ');
        // In "HTTP/1.1 200 OK" the space is at 8 and the three characters from 9 give 200. Text
        // that is not a number gives 0, and perform then falls back to curl's own code.
        hop->status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    } else if (trim(line).empty()) {
        hop->headersComplete = true;
        // The blank line comes before any body, so onBody already knows whether to discard what
        // follows.
        hop->decideRedirect();
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
        hop->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return length;
}

size_t onBody(char* data, size_t size, size_t count, void* context) {
    auto* hop = static_cast<Hop*>(context);
    size_t length = size * count;
    hop->lastActivity = Clock::now();
    if (hop->redirectTarget) return length;  // a redirect's own body is not the answer
    curl_off_t expected = -1;
    hop->curl->easy_getinfo(hop->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    // With a limit of 100 and 60 bytes stored, a chunk of 50 exceeds the 40 left and is refused
    // whole. An announced length of 500 is refused at the first chunk. bodyBytes never passes the
    // limit, so the subtraction cannot wrap.
    if (hop->bodyLimit && (length > *hop->bodyLimit - hop->bodyBytes ||
                           (expected > 0 && static_cast<std::uint64_t>(expected) > *hop->bodyLimit))) {
        hop->bodyTooLarge = true;
        // Returning less than the length makes curl stop with a write error; the flag set before
        // it preserves the real reason.
        return 0;
    }
    hop->bodyBytes += length;
    if (!hop->sink->write(data, length, expected < 0 ? -1 : static_cast<int64_t>(expected))) {
        hop->sinkFailed = true;
        return 0;
    }
    return length;
}

// Curl calls this regularly even while no data moves, which lets a stalled transfer be cancelled
// or timed out. A nonzero return aborts it. The limit applies to silence, not total time: with 60
// seconds, a slow download may run for hours.
int onTransferInfo(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* hop = static_cast<Hop*>(context);
    if (hop->stop.stop_requested()) {
        hop->cancelled = true;
        return 1;
    }
    if (Clock::now() - hop->lastActivity > hop->idleLimit) {
        hop->timedOut = true;
        return 1;
    }
    return 0;
}

}  // namespace

Session::Session(SessionConfiguration configuration) : configuration_(std::move(configuration)) {}

Response Session::perform(const Request& request, BodySink& sink, std::stop_token stop) const {
    using Code = TransportError::Code;
    Url url = request.url;
    // A copy, because a redirect to another origin removes entries that the caller's request must
    // keep.
    auto headers = request.headers;
    double timeout = request.timeoutInterval.value_or(configuration_.timeoutIntervalForRequest);

    for (int redirects = 0;; ++redirects) {
        const std::string& scheme = url.scheme();
        bool http = isHttpScheme(scheme);
        // A file URL is accepted as the starting point alone, so a server cannot redirect to a
        // local file.
        if (!(http || (scheme == "file" && redirects == 0)) || (http && url.host().empty())) {
            throw TransportError(Code::unsupportedURL, "unsupported URL");
        }
        if (stop.stop_requested()) throw TransportError(Code::cancelled, "cancelled");

        const CurlLibrary& curl = curlLibrary();
        CurlHandle handle(curl);
        if (!handle.easy) throw TransportError(Code::other, "The HTTP client could not be initialised.");
        CURL* easy = handle.easy;
        Hop hop;
        hop.curl = &curl;
        hop.sink = &sink;
        hop.easy = easy;
        hop.bodyLimit = request.maximumBodyBytes;
        // Points at the loop's own variable, which must keep its value until the hop's last
        // redirect decision.
        hop.url = &url;
        hop.idleLimit = std::chrono::duration<double>(timeout);
        hop.stop = stop;
        char errorText[CURL_ERROR_SIZE] = {0};

        std::string wire = url.withoutUserInfo();
        curl.easy_setopt(easy, CURLOPT_URL, wire.c_str());
        curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https,file");
        // The loop follows redirects itself, so its limit, scheme check and credential removal
        // apply to each one.
        curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps curl from using signals for timeouts, which would be unsuitable in a program with
        // several threads.
        curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
        curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
        curl.easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
        curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
        curl.easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
        // Curl calls the transfer callback only with this switched off; without it neither
        // cancelling nor the idle limit would work.
        curl.easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl.easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onTransferInfo);
        curl.easy_setopt(easy, CURLOPT_XFERINFODATA, &hop);
        double timeoutMs = timeout * 1000.0;
        // Zero would select curl's default rather than no wait, so a timeout of 0.0005 seconds,
        // 0.5 ms, is raised from 0 to 1. Values too large for a long skip the cast, which would be
        // undefined.
        long connectTimeout = timeoutMs >= static_cast<double>(LONG_MAX) ? 0L : std::max(1L, static_cast<long>(timeoutMs));
        curl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectTimeout);

        // Proxies come only from the configuration: an empty proxy text stops the client
        // library from reading proxy variables of the environment on its own.
        std::string proxy;
        if (const auto& proxies = configuration_.connectionProxyDictionary) {
            const auto& entry = scheme == "https" ? proxies->https : proxies->http;
            if (entry && entry->enabled) proxy = "http://" + hostForAuthority(entry->host) + ":" + std::to_string(entry->port);
        }
        curl.easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
        curl.easy_setopt(easy, CURLOPT_NOPROXY, "");

        for (const auto& [name, value] : headers) {
            // Curl reads "Name:" as a request to remove that header; "Name;" is its form for
            // sending one with an empty value.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            handle.headers = curl.slist_append(handle.headers, line.c_str());
        }
        curl.easy_setopt(easy, CURLOPT_HTTPHEADER, handle.headers);

        sink.reset();
        CURLcode result = curl.easy_perform(easy);
        // The flags come before the result code: a callback that stopped the transfer also made
        // curl fail, and its generic code would hide the cause.
        if (hop.cancelled) throw TransportError(Code::cancelled, "cancelled");
        if (hop.timedOut) throw TransportError(Code::timedOut, "The request timed out.");
        if (hop.bodyTooLarge) {
            throw TransportError(Code::dataLengthExceedsMaximum,
                                 "The response is longer than " + std::to_string(*hop.bodyLimit) + " bytes.");
        }
        if (hop.sinkFailed) throw TransportError(Code::cannotWriteToFile, couldNotWrite(sink.failure()));
        if (result != CURLE_OK) throw transportError(curl, result, errorText);

        // If no blank line ended the headers, the decision was not made in onHeader and is made
        // from what arrived.
        if (!hop.headersComplete) hop.decideRedirect();
        if (hop.redirectTarget) {
            // With a maximum of 2, two redirects are followed and a third throws; with 0 the first
            // one throws.
            if (redirects >= configuration_.maximumRedirects) {
                throw TransportError(Code::tooManyRedirects, "too many HTTP redirects");
            }
            // Credentials belong to the origin they were given for.
            if (!hop.redirectTarget->isSameOrigin(url)) {
                // Removal lasts for the remaining hops, even if a later redirect returns to the
                // first origin.
                std::erase_if(headers, [](const auto& header) {
                    return text::equalsIgnoringAsciiCase(header.first, "Authorization") ||
                           text::equalsIgnoringAsciiCase(header.first, "Cookie");
                });
            }
            url = *hop.redirectTarget;
            continue;
        }

        Response response(url);
        response.isHTTP = http;
        if (http) {
            long code = 0;
            curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
            response.statusCode = hop.status != 0 ? hop.status : static_cast<int>(code);
            // Moving the headers is fine here, as the hop ends with this return.
            response.headers = std::move(hop.headers);
        }
        return response;
    }
}

DataResult Session::data(const Request& request, std::stop_token stop) const {
    MemorySink sink;
    Response response = perform(request, sink, stop);
    return DataResult{std::move(response), std::move(sink.body)};
}

DownloadResult Session::download(const Request& request, const std::filesystem::path& temporaryFolder,
                                 const ByteProgress& onProgress, std::stop_token stop) const {
    std::optional<TemporaryFile> file;
    try {
        file.emplace(TemporaryFile::create(temporaryFolder));
    } catch (const std::filesystem::filesystem_error& error) {
        throw TransportError(TransportError::Code::cannotWriteToFile,
                             "The downloaded data could not be written to a file: " + std::string(error.what()));
    }
    // Declared after the temporary file, so the descriptor closes before the file object is
    // destroyed if perform throws.
    FileSink sink(file->path(), onProgress);
    if (!sink.isOpen()) throw TransportError(TransportError::Code::cannotWriteToFile, couldNotWrite(errno));
    Response response = perform(request, sink, stop);
    // The download counts as complete only once closing succeeds; until then a late write error
    // could still surface.
    if (!sink.finish()) throw TransportError(TransportError::Code::cannotWriteToFile, couldNotWrite(sink.failure()));
    return DownloadResult{std::move(response), std::move(*file)};
}

}  // namespace net
