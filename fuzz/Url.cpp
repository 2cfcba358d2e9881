// URLs as the engine meets them: hub addresses from the environment, redirect targets from
// servers, listed paths joined to requests. A text is parsed; what parses must print as a URL
// that parses again to the same parts, and resolving a reference against it must not fail
// loudly.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.hpp"
#include "Platform/Net/Url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parts = fuzzsupport::splitParts(data, size, 2);
    auto url = net::Url::parse(parts[0]);
    (void)net::redactUserInfo(parts[0]);
    (void)net::percentEncodePath(parts[1]);
    if (!url) return 0;
    auto again = net::Url::parse(url->string());
    fuzzsupport::require(again.has_value(), "a parsed URL does not parse again");
    fuzzsupport::require(again->scheme() == url->scheme() && again->host() == url->host() &&
                             again->port() == url->port() && again->path() == url->path() &&
                             again->query() == url->query(),
                         "a parsed URL reads back with other parts");
    if (auto stripped = net::Url::parse(url->withoutUserInfo()))
        fuzzsupport::require(!stripped->userInfo(), "user info survived its removal");
    if (auto resolved = url->resolve(parts[1])) (void)net::Url::parse(resolved->string());
    return 0;
}
