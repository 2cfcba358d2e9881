#pragma once
// Where the Kokoro data files live: the "Models/kokoro" folder of the synthesis cache folder,
// and its "voices" folder. The one home of these two names.

#include <filesystem>

namespace sonvale {

struct KokoroResourceFolders {
    KokoroResourceFolders() = delete;

    /// The synthesis cache folder (TtsModels::cacheDirectoryURL), created when missing.
    static std::filesystem::path cacheDirectory();
    /// "Models/kokoro" below `cacheDirectory`; not created here.
    static std::filesystem::path kokoroDirectory(const std::filesystem::path& cacheDirectory);
    /// "Models/kokoro/voices" below `cacheDirectory`; not created here.
    static std::filesystem::path voicesDirectory(const std::filesystem::path& cacheDirectory);
};

}  // namespace sonvale
