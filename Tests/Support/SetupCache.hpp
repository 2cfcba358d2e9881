#pragma once
// The folder scripts/setup fills with what tests and benchmarks may use when present (real
// networks converted here, real voice files): "$SONVALE_SETUP_CACHE", default
// ~/.cache/sonvale-setup of the user running them, whatever HOME a test sets.

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <unistd.h>

namespace testsupport {

inline std::filesystem::path setupCacheFolder() {
    if (const char* cache = std::getenv("SONVALE_SETUP_CACHE"); cache && *cache) return cache;
    const passwd* user = getpwuid(getuid());
    return std::filesystem::path(user ? user->pw_dir : "/root") / ".cache" / "sonvale-setup";
}

}  // namespace testsupport
