#include "RealVadBundle.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "Sonvale/ModelNames.hpp"

namespace vadtest {

namespace {

std::filesystem::path setupCache() {
    if (const char* cache = std::getenv("SONVALE_SETUP_CACHE"); cache && *cache) return cache;
    const passwd* user = getpwuid(getuid());
    return std::filesystem::path(user ? user->pw_dir : "/root") / ".cache" / "sonvale-setup";
}

}  // namespace

std::optional<std::filesystem::path> realBaseFolder() {
    const auto base = setupCache() / "vad";
    if (!std::filesystem::exists(base / "Models" / "silero-vad-coreml" / std::string(sonvale::ModelNames::VAD::sileroVadFile) /
                                 "model.mil")) {
        return std::nullopt;
    }
    return base;
}

std::optional<std::filesystem::path> realBundle() {
    auto base = realBaseFolder();
    if (!base) return std::nullopt;
    return *base / "Models" / "silero-vad-coreml" / std::string(sonvale::ModelNames::VAD::sileroVadFile);
}

std::string missingBundleMessage() {
    return "the converted voice detection bundle is absent from " + (setupCache() / "vad").string() +
           " (scripts/setup fetches the network with npm and converts it with Debian's python3-onnx)";
}

}  // namespace vadtest
