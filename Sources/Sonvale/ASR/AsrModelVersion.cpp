/*
 * Answers what differs between the model versions. Each function tests for v2 alone, so a value
 * added to the enum would get the v3 answers until handled here.
 */
#include "Sonvale/ASR/AsrModelVersion.hpp"

namespace sonvale {

Repo repository(AsrModelVersion version) {
    return version == AsrModelVersion::v2 ? Repo(Repo::parakeetV2) : Repo(Repo::parakeet);
}

std::string_view cacheFolderName(AsrModelVersion version) {
    return version == AsrModelVersion::v2 ? "parakeet-tdt-0.6b-v2-coreml" : "parakeet-tdt-0.6b-v3-coreml";
}

int blankId(AsrModelVersion version) { return version == AsrModelVersion::v2 ? 1024 : 8192; }

std::string_view name(AsrModelVersion version) { return version == AsrModelVersion::v2 ? "v2" : "v3"; }

}  // namespace sonvale
