/*
 * Builds the hub's listing and download URLs as text on top of a base URL, then parses the result,
 * so a bad base or path surfaces as Error::invalidURL from the builder that used it. The base is
 * looked up again on every call, so setting or removing the override affects the next URL and not
 * those already built. The override is the only state changed here and is reached under its own
 * mutex. Proxy settings take a separate path: they come from the environment alone, and a value
 * that can't be used is logged and skipped instead of thrown.
 */
#include "Sonvale/ModelRegistry.hpp"

#include <mutex>

#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/Environment.hpp"

namespace sonvale {
namespace {

// Built on first use, which the language makes thread-safe, and independent of the order in which
// other files' globals are initialised.
const AppLogger& logger() {
    static const AppLogger instance("ModelRegistry");
    return instance;
}

struct Override {
    std::mutex mutex;  // guards url: a host may set it while downloads read it
    std::optional<std::string> url;
};

Override& customBaseURL() {
    static Override instance;
    return instance;
}

net::Url build(const std::string& text) {
    if (auto url = net::Url::parse(text)) return *url;
    throw ModelRegistry::Error::invalidURL(text);
}

}  // namespace

// The base class is initialised before the members, so the message is joined from text before text
// is moved into text_.
ModelRegistry::Error::Error(Case kind, std::string text)
    : sonvale::Error("Invalid URL construction: " + text), kind_(kind), text_(std::move(text)) {}

ModelRegistry::Error ModelRegistry::Error::invalidURL(std::string text) { return Error(Case::invalidURL, std::move(text)); }

// The override is copied out while the lock is held, so a concurrent setBaseURL can't change the
// string being returned. The inner block ends the lock before the environment is read.
std::string ModelRegistry::baseURL() {
    {
        std::lock_guard lock(customBaseURL().mutex);
        if (customBaseURL().url) return *customBaseURL().url;
    }
    // A variable that is present counts even when empty.
    if (auto value = Environment::get("REGISTRY_URL")) return *value;
    if (auto value = Environment::get("MODEL_REGISTRY_URL")) return *value;
    return defaultBaseURL;
}

void ModelRegistry::setBaseURL(std::string url) {
    std::lock_guard lock(customBaseURL().mutex);
    customBaseURL().url = std::move(url);
}

void ModelRegistry::removeBaseURLOverride() {
    std::lock_guard lock(customBaseURL().mutex);
    customBaseURL().url.reset();
}

net::Url ModelRegistry::apiModels(const std::string& repository, const std::string& path) {
    return build(baseURL() + "/api/models/" + repository + "/" + path);
}

net::Url ModelRegistry::apiDatasets(const std::string& repository, const std::string& path) {
    return build(baseURL() + "/api/datasets/" + repository + "/" + path);
}

// Each builder adds its own slash after the base, so the base should not end in one. For
// "Veyrant/kokoro-82m-coreml" and "a.json" the text after the base is
// "/Veyrant/kokoro-82m-coreml/resolve/main/a.json".
net::Url ModelRegistry::resolveModel(const std::string& repository, const std::string& path) {
    return build(baseURL() + "/" + repository + "/resolve/main/" + path);
}

net::Url ModelRegistry::resolveDataset(const std::string& repository, const std::string& path) {
    return build(baseURL() + "/datasets/" + repository + "/resolve/main/" + path);
}

// Returned without parsing, so a malformed base is not reported here; the caller adds the slash
// before a path.
std::string ModelRegistry::resolveDatasetBase(const std::string& repository) {
    return baseURL() + "/datasets/" + repository + "/resolve/main";
}

// The two variables are handled independently: an unusable "https_proxy" leaves that entry unset
// while a good "http_proxy" still takes effect.
std::optional<net::ProxySettings> ModelRegistry::configureProxySettings() {
    net::ProxySettings settings;
    if (auto value = Environment::get("https_proxy")) settings.https = parseProxyURL(*value, "HTTPS");
    if (auto value = Environment::get("http_proxy")) settings.http = parseProxyURL(*value, "HTTP");
    if (settings.empty()) return std::nullopt;
    return settings;
}

std::optional<net::ProxyEntry> ModelRegistry::parseProxyURL(const std::string& text, const std::string& type) {
    auto url = net::Url::parse(text);
    if (!url || url->host().empty() || !url->port()) {
        // The value may carry "user:password@": never write that part to the log.
        logger().warning("Invalid " + type + " proxy URL: " + net::redactUserInfo(text));
        return std::nullopt;
    }
    if (type != "HTTPS" && type != "HTTP") return std::nullopt;
    // Only host and port are logged, which keeps any user info in the value out of this line too.
    logger().info("Configured " + type + " proxy: " + url->host() + ":" + std::to_string(*url->port()));
    return net::ProxyEntry{true, url->host(), *url->port()};
}

}  // namespace sonvale
