#pragma once
// How a session reaches the network: proxies per scheme and the default idle timeout.

#include <optional>
#include <string>

namespace net {

/// One proxy: the flag that enables it, its host and its port.
struct ProxyEntry {
    bool enabled = true;
    std::string host;
    int port = 0;

    bool operator==(const ProxyEntry&) const = default;
};

/// The proxies by scheme of the requested URL: `https` serves https URLs, `http` serves
/// http URLs. A scheme without an entry goes direct.
struct ProxySettings {
    std::optional<ProxyEntry> https;
    std::optional<ProxyEntry> http;

    bool empty() const { return !https && !http; }
    bool operator==(const ProxySettings&) const = default;
};

struct SessionConfiguration {
    /// Proxies for the session's requests; nullopt means direct connections. The process
    /// environment is never consulted by the session itself.
    std::optional<ProxySettings> connectionProxyDictionary;
    /// Seconds a request may stay idle when the request does not set its own timeout.
    double timeoutIntervalForRequest = 60;
    /// Redirects followed before a request fails with tooManyRedirects.
    int maximumRedirects = 16;

    static SessionConfiguration defaultConfig() { return {}; }
};

}  // namespace net
