// The voice-cloning encoder's listings as the hub answers them, fed to a real encoder download
// from a hub on 127.0.0.1 that gives the same answer for every folder and a few bytes for every
// file: whatever the listing claims, the download ends (with the encoder or an error) and
// writes nothing outside the repository's folder.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

#include "FuzzSupport.hpp"
#include "Sonvale/ModelNames.hpp"
#include "Sonvale/Repo.hpp"
#include "Sonvale/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "fuzz/Hub/ListingHub.hpp"

using fuzzsupport::ListingHub;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path base = fuzzsupport::scratch() / "encoder";
    static ListingHub hub(std::string(sonvale::Repo(sonvale::Repo::pocketTts).remotePath()));
    hub.answerWith(data, size);

    // The repository itself is present, so only the encoder is listed and fetched.
    fuzzsupport::resetFolder(base);
    const auto repoFolder = base / "Models" / std::string(sonvale::Repo(sonvale::Repo::pocketTts).folderName());
    for (const auto& name : sonvale::ModelNames::PocketTTS::requiredModels())
        std::filesystem::create_directories(repoFolder / name);
    try {
        sonvale::PocketTtsResourceDownloader::ensureMimiEncoder(base);
    } catch (const std::exception&) {
        // Refusing a listing is a fine answer; escaping the folder or crashing is not.
    }
    fuzzsupport::requireOnlyInside(base, repoFolder, "a listed path landed outside the repository folder");
    return 0;
}
