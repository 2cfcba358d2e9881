#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroResourceFolders.hpp"

#include "Sonvale/Shared/UserFolders.hpp"
#include "Sonvale/TTS/Kokoro/Constants/TtsConstants.hpp"

namespace sonvale {

std::filesystem::path KokoroResourceFolders::cacheDirectory() {
    auto folder = UserFolders::home() / ".cache" / "sonvale";
    if (!std::filesystem::exists(folder)) std::filesystem::create_directories(folder);
    return folder;
}

std::filesystem::path KokoroResourceFolders::kokoroDirectory(const std::filesystem::path& cacheDirectory) {
    return cacheDirectory / std::string(TtsConstants::defaultModelsSubdirectory) / "kokoro";
}

std::filesystem::path KokoroResourceFolders::voicesDirectory(const std::filesystem::path& cacheDirectory) {
    return kokoroDirectory(cacheDirectory) / "voices";
}

}  // namespace sonvale
