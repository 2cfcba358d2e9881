// The shared session, authorised requests, the download errors and the single-request helpers.

#include "Sonvale/DownloadUtils.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "Sonvale/ModelRegistry.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/Cancellation.hpp"
#include "Sonvale/Shared/Environment.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"

namespace sonvale {
namespace {

// An exception_ptr can only be read by rethrowing it. A null pointer and anything not derived from
// std::exception both end at the fallback text.
std::string describe(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

/// Whether the hub token may travel with a request to this URL: only to the configured
/// hub's own origin, and only encrypted unless that hub is on this machine.
bool mayCarryToken(const net::Url& url) {
    auto hub = net::Url::parse(ModelRegistry::baseURL());
    if (!hub || !hub->isAbsolute() || !url.isSameOrigin(*hub)) return false;
    if (url.scheme() == "https") return true;
    // The origins already match here, so a loopback url means the hub itself is on this machine.
    if (url.scheme() == "http" && url.isLoopbackHost()) return true;
    // Reached only for the hub's own origin; a foreign URL was turned down above without a
    // warning.
    static std::once_flag warned;
    std::call_once(warned, [&] {
        DownloadUtils::logger().warning("Not sending the hub token to " + url.host() + " over plain http; use an https hub URL");
    });
    return false;
}

/// The token as it can travel in a header. A token read from a file often keeps the line break
/// it ended with, and a bearer token holds no blank: the blanks and line breaks around it go.
/// One that still holds a control character would end the header line and start others (or end
/// the header block, so the hub sees no credential at all): it is not sent. The warning names
/// neither the token nor a part of it, and comes once for each value.
std::optional<std::string> sendableToken(const std::string& token) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative, count as less
    // than 0x20 and get the token refused.
    const auto isControl = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t begin = 0;
    std::size_t end = token.size();
    while (begin < end && isBlank(token[begin])) ++begin;
    while (end > begin && isBlank(token[end - 1])) --end;
    // A token "abc" followed by a line feed is sent as "abc", while a line feed or tab between two
    // letters survives the trimming and gets the token refused.
    std::string trimmed = token.substr(begin, end - begin);
    if (std::none_of(trimmed.begin(), trimmed.end(), isControl)) return trimmed;

    static std::mutex mutex;
    static std::string lastRefused;
    std::lock_guard lock(mutex);
    if (token != lastRefused) {
        lastRefused = token;
        DownloadUtils::logger().warning(
            "The hub token holds a line break or another control character; requests go out without it");
    }
    return std::nullopt;
}

}  // namespace

const AppLogger& DownloadUtils::logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

// --- Progress values ---

DownloadUtils::DownloadPhase DownloadUtils::DownloadPhase::downloading(int completedFiles, int totalFiles) {
    DownloadPhase phase;
    phase.kind = Kind::downloading;
    phase.completedFiles = completedFiles;
    phase.totalFiles = totalFiles;
    return phase;
}

DownloadUtils::DownloadPhase DownloadUtils::DownloadPhase::compiling(std::string modelName) {
    DownloadPhase phase;
    phase.kind = Kind::compiling;
    phase.modelName = std::move(modelName);
    return phase;
}

// Sets no field, so it depends on a default-constructed DownloadPhase being the listing phase; a
// change to that default changes this result too.
DownloadUtils::DownloadPhase DownloadUtils::DownloadPhase::listing() { return DownloadPhase{}; }

// --- Errors ---

DownloadUtils::HuggingFaceDownloadError::HuggingFaceDownloadError(Case kind, std::string description)
    : sonvale::Error(std::move(description)), kind_(kind) {}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::rateLimited(int statusCode,
                                                                                             std::string message) {
    HuggingFaceDownloadError error(Case::rateLimited, "Hugging Face rate limit encountered: " + message);
    error.statusCode_ = statusCode;
    error.message_ = std::move(message);
    return error;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::downloadFailed(
    std::string path, std::exception_ptr underlying) {
    // describe needs underlying before it is moved into the error below, and path is likewise
    // copied into the text first. The original exception stays available beside its text.
    HuggingFaceDownloadError error(Case::downloadFailed, "Failed to download " + path + ": " + describe(underlying));
    error.path_ = std::move(path);
    error.underlying_ = std::move(underlying);
    return error;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::modelNotFound(std::string path) {
    HuggingFaceDownloadError error(Case::modelNotFound, "Model file not found: " + path);
    error.path_ = std::move(path);
    return error;
}

DownloadUtils::HuggingFaceDownloadError DownloadUtils::HuggingFaceDownloadError::invalidResponse() {
    return HuggingFaceDownloadError(Case::invalidResponse, "Received an invalid response from Hugging Face.");
}

DownloadUtils::HTTPStatusError::HTTPStatusError(int statusCode)
    : sonvale::Error("The operation couldn\u2019t be completed. (HTTP error " + std::to_string(statusCode) + ".)"),
      statusCode_(statusCode) {}

DownloadUtils::FileError::FileError(Code code, std::filesystem::path path, std::string description)
    : sonvale::Error(std::move(description)), code_(code), path_(std::move(path)) {}

// --- Session and requests ---

net::SessionConfiguration DownloadUtils::sharedSessionConfiguration() {
    auto configuration = net::SessionConfiguration::defaultConfig();
    configuration.connectionProxyDictionary = ModelRegistry::configureProxySettings();
    return configuration;
}

const net::Session& DownloadUtils::sharedSession() {
    // Built once, at first use, and the proxy settings are read at that moment; changing them
    // later does not reach this session.
    static const net::Session session(sharedSessionConfiguration());
    return session;
}

std::optional<std::string> DownloadUtils::huggingFaceToken() {
    // Listed by priority. The first name that yields a value wins, even if sendableToken then
    // refuses that value; the later names are not tried as a substitute.
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
        if (auto value = Environment::get(name)) return value;
    }
    return std::nullopt;
}

net::Request DownloadUtils::authorizedRequest(const net::Url& url) {
    net::Request request(url);
    request.timeoutInterval = DownloadConfig::defaultConfig().timeout;
    // Without a token that may be sent, the request still goes out, just with no Authorization
    // header.
    if (auto token = huggingFaceToken(); token && mayCarryToken(url)) {
        if (auto sendable = sendableToken(*token)) request.setHeader("Authorization", "Bearer " + *sendable);
    }
    return request;
}

// --- Single requests ---

namespace {

net::Request boundedRequest(const net::Url& url, std::size_t maximumBytes) {
    auto request = DownloadUtils::authorizedRequest(url);
    request.maximumBodyBytes = maximumBytes;
    return request;
}

}  // namespace

// Makes a single attempt and returns whatever answer came, error statuses included, so the caller
// has to check the response. Transport errors pass through unchanged.
net::DataResult DownloadUtils::fetchWithAuth(const net::Url& url, std::size_t maximumBytes) {
    return sharedSession().data(boundedRequest(url, maximumBytes));
}

std::vector<uint8_t> DownloadUtils::fetchHuggingFaceFile(const net::Url& url, const std::string& description,
                                                         int maxAttempts, double minBackoff, std::stop_token stop,
                                                         std::size_t maximumBytes) {
    maxAttempts = std::max(1, maxAttempts);
    // NaN, infinite and negative values become 0, which means retries without a pause; otherwise
    // the doubling would carry them into the cast to nanoseconds.
    if (!std::isfinite(minBackoff) || minBackoff < 0) minBackoff = 0;
    const auto request = boundedRequest(url, maximumBytes);

    // Leaves only by return or throw. Each path that gets past the try block has set failure,
    // which the rethrow relies on; exceptions other than TransportError leave at once without a
    // retry.
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr failure;
        try {
            auto result = sharedSession().data(request, stop);
            int status = result.response.statusCode;
            // Only the kind of error differs here: a 404 is retried as well, and surfaces as
            // invalidResponse once the attempts run out.
            if (result.response.isHTTP && (status == 429 || status == 503)) {
                failure = std::make_exception_ptr(HuggingFaceDownloadError::rateLimited(status, "HTTP " + std::to_string(status)));
            } else if (result.response.isSuccess()) {
                return std::move(result.body);
            } else {
                failure = std::make_exception_ptr(HuggingFaceDownloadError::invalidResponse());
            }
        } catch (const net::TransportError& error) {
            // A cancelled transfer does not count as a failed attempt, so it skips the retries.
            if (error.code() == net::TransportError::Code::cancelled) throw CancellationError();
            failure = std::current_exception();
        }

        // With maxAttempts 3 and minBackoff 2.0, the waits are 2 and 4 seconds, and the third
        // failure is thrown without a wait.
        if (attempt >= maxAttempts) std::rethrow_exception(failure);
        double delay = minBackoff * std::pow(2.0, attempt - 1);
        logger().warning("Download attempt " + std::to_string(attempt) + " for " + description +
                         " failed: " + describe(failure) + ". Retrying in " + formatString("%.1f", delay) + "s.");
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // The doubling can outgrow long long, and casting a double outside its range is undefined.
        // The cap of 9.0e18 nanoseconds stays below the maximum of about 9.22e18.
        auto nanoseconds = std::chrono::nanoseconds(static_cast<long long>(std::min(delay * 1e9, 9.0e18)));
        // The predicate is constantly false, so only the timeout or a stop request ends the wait.
        // The mutex protects no data; it is there because the wait needs a lock.
        wake.wait_for(lock, stop, nanoseconds, [] { return false; });
        // wait_for gives false after a timeout and after a stop alike, so the token itself has to
        // be checked before the next attempt.
        checkCancellation(stop);
    }
}

}  // namespace sonvale
