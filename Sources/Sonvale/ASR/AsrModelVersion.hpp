#pragma once
// The two releases of the recognition models: same files, different repositories and
// blank token ids.

#include <string_view>

#include "Sonvale/Repo.hpp"

namespace sonvale {

enum class AsrModelVersion {
    v2,  // English only; blank id 1024
    v3,  // 25 European languages; blank id 8192
};

/// The repository the version is downloaded from: Repo::parakeetV2 or Repo::parakeet.
Repo repository(AsrModelVersion version);
/// Its folder in the model cache: "parakeet-tdt-0.6b-v2-coreml" / "parakeet-tdt-0.6b-v3-coreml".
std::string_view cacheFolderName(AsrModelVersion version);
/// The token id of the blank symbol: 1024 / 8192.
int blankId(AsrModelVersion version);
/// "v2" / "v3".
std::string_view name(AsrModelVersion version);

}  // namespace sonvale
