#pragma once
// The real Kokoro voices that scripts/setup writes as voice files into the setup cache
// ("$SONVALE_SETUP_CACHE", default ~/.cache/sonvale-setup of the user running the tests):
// "kokoro-voices/<name>.json", 510 vectors of 256 values under the keys "1" ... "510".

#include <filesystem>
#include <optional>

#include "Tests/Support/SetupCache.hpp"

namespace kokorovoices {

/// The folder of the real voice files, or nullopt when setup could not fetch them.
inline std::optional<std::filesystem::path> realVoicesFolder() {
    auto folder = testsupport::setupCacheFolder() / "kokoro-voices";
    if (!std::filesystem::exists(folder / "af_heart.json") || !std::filesystem::exists(folder / "zm_yunyang.json")) {
        return std::nullopt;
    }
    return folder;
}

inline const char* missingMessage =
    "the real Kokoro voices are missing (scripts/setup fetches them with npm; npm or the network was unavailable)";

}  // namespace kokorovoices
