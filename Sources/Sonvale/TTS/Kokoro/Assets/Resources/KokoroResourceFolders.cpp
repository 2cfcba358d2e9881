/*
 * Joins fixed folder names below a given cache folder; only the first method asks for that folder.
 * The voices path builds on the Kokoro path, so a change of that prefix moves both.
 */
#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroResourceFolders.hpp"

#include "Sonvale/TTS/Kokoro/Assets/TtsModels.hpp"
#include "Sonvale/TTS/Kokoro/Constants/TtsConstants.hpp"

namespace sonvale {

std::filesystem::path KokoroResourceFolders::cacheDirectory() {
    return TtsModels::cacheDirectoryURL();
}

std::filesystem::path KokoroResourceFolders::kokoroDirectory(const std::filesystem::path& cacheDirectory) {
    return cacheDirectory / std::string(TtsConstants::defaultModelsSubdirectory) / "kokoro";
}

std::filesystem::path KokoroResourceFolders::voicesDirectory(const std::filesystem::path& cacheDirectory) {
    return kokoroDirectory(cacheDirectory) / "voices";
}

}  // namespace sonvale
