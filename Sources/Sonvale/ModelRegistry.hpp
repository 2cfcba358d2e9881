#pragma once
// The model hub's addresses: the base URL (an override set by the host, else "REGISTRY_URL",
// else "MODEL_REGISTRY_URL", else the public hub) and the listing and download URLs built
// from it, plus the download proxies taken from the environment.

#include <optional>
#include <string>

#include "Platform/Net/SessionConfiguration.hpp"
#include "Platform/Net/Url.hpp"
#include "Sonvale/Shared/Error.hpp"

namespace sonvale {

class ModelRegistry {
public:
    ModelRegistry() = delete;

    class Error : public sonvale::Error {
    public:
        enum class Case { invalidURL };

        /// The joined text that did not parse as a URL.
        static Error invalidURL(std::string text);

        Case kind() const { return kind_; }
        const std::string& text() const { return text_; }

    private:
        Error(Case kind, std::string text);
        Case kind_;
        std::string text_;
    };

    /// The public hub, used when neither an override nor an environment variable says otherwise.
    static constexpr const char* defaultBaseURL = "https://huggingface.co";

    /// The base URL every builder starts from, read anew on every call.
    static std::string baseURL();
    /// Overrides the base URL for the rest of the process; the environment is ignored from then on.
    static void setBaseURL(std::string url);
    /// Drops the override again (for hosts that switch hubs, and for tests).
    static void removeBaseURLOverride();

    /// baseURL + "/api/models/" + repository + "/" + path. Throws Error::invalidURL.
    static net::Url apiModels(const std::string& repository, const std::string& path);
    /// baseURL + "/api/datasets/" + repository + "/" + path. Throws Error::invalidURL.
    static net::Url apiDatasets(const std::string& repository, const std::string& path);
    /// baseURL + "/" + repository + "/resolve/main/" + path (path already percent-encoded).
    static net::Url resolveModel(const std::string& repository, const std::string& path);
    /// baseURL + "/datasets/" + repository + "/resolve/main/" + path.
    static net::Url resolveDataset(const std::string& repository, const std::string& path);
    /// baseURL + "/datasets/" + repository + "/resolve/main", as text.
    static std::string resolveDatasetBase(const std::string& repository);

    /// The proxies named by "https_proxy" and "http_proxy", or nullopt when neither gives one.
    /// Logs each proxy it configures and each value it cannot use.
    static std::optional<net::ProxySettings> configureProxySettings();
    /// One proxy from a URL text with host and explicit port; `type` is "HTTPS" or "HTTP"
    /// (any other type gives nullopt without a log line).
    static std::optional<net::ProxyEntry> parseProxyURL(const std::string& text, const std::string& type);
};

}  // namespace sonvale
