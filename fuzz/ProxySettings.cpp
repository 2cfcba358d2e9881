// Proxy settings from the environment ("https_proxy", "http_proxy"), read into the hub session's
// configuration as the engine does at its first request. A value that is not a proxy URL with a
// host and port is left out with a warning; one that is gives an enabled entry of that host
// and port, never the user name or password it may carry.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.hpp"
#include "Sonvale/ModelRegistry.hpp"
#include "Sonvale/Shared/Environment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parts = fuzzsupport::splitParts(data, size, 2);
    for (auto& part : parts) {
        // The environment holds texts up to their first NUL.
        if (auto nul = part.find('\0'); nul != std::string::npos) part.resize(nul);
    }
    sonvale::ScopedEnvironment https("https_proxy", parts[0]);
    sonvale::ScopedEnvironment http("http_proxy", parts[1]);
    auto settings = sonvale::ModelRegistry::configureProxySettings();
    if (!settings) return 0;
    for (const auto* entry : {&settings->https, &settings->http}) {
        if (!*entry) continue;
        fuzzsupport::require((*entry)->enabled, "a configured proxy is disabled");
        fuzzsupport::require(!(*entry)->host.empty(), "a configured proxy has no host");
        fuzzsupport::require((*entry)->host.find('@') == std::string::npos, "a proxy host carries user info");
    }
    return 0;
}
