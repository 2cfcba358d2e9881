/*
 * Locates the converted network below the setup cache and words the message for tests that skip
 * without it. The other functions build on realBaseFolder, or on the same cache path.
 */
#include "RealVadBundle.hpp"

#include "Sonvale/ModelNames.hpp"
#include "Tests/Support/SetupCache.hpp"

namespace vadtest {

using testsupport::setupCacheFolder;

std::optional<std::filesystem::path> realBaseFolder() {
    const auto base = setupCacheFolder() / "vad";
    // Looks for model.mil inside the bundle, so a bundle folder without that file counts as
    // absent.
    if (!std::filesystem::exists(base / "Models" / "silero-vad-coreml" / std::string(sonvale::ModelNames::VAD::sileroVadFile) /
                                 "model.mil")) {
        return std::nullopt;
    }
    return base;
}

// Repeats the path checked in realBaseFolder, so a change to one must be made in the other.
std::optional<std::filesystem::path> realBundle() {
    auto base = realBaseFolder();
    if (!base) return std::nullopt;
    return *base / "Models" / "silero-vad-coreml" / std::string(sonvale::ModelNames::VAD::sileroVadFile);
}

std::string missingBundleMessage() {
    return "the converted voice detection bundle is absent from " + (setupCacheFolder() / "vad").string() +
           " (scripts/setup fetches the network with npm and converts it with Debian's python3-onnx)";
}

}  // namespace vadtest
