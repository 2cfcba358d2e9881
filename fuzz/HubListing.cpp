// Repository listings as the hub answers them, fed to a real download from a hub on 127.0.0.1
// that gives the same answer for every folder and a few bytes for every file: whatever the
// listing claims, the download ends (with files or an error) and writes nothing outside the
// repository's cache folder.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

#include "FuzzSupport.hpp"
#include "Sonvale/DownloadUtils.hpp"
#include "Sonvale/Repo.hpp"
#include "fuzz/Hub/ListingHub.hpp"

using fuzzsupport::ListingHub;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path root = fuzzsupport::scratch() / "hub";
    static ListingHub hub(std::string(sonvale::Repo(sonvale::Repo::vad).remotePath()));
    hub.answerWith(data, size);

    const auto cache = root / "cache";
    fuzzsupport::resetFolder(root);
    std::filesystem::create_directories(cache);
    try {
        sonvale::DownloadUtils::downloadRepo(sonvale::Repo::vad, cache);
    } catch (const std::exception&) {
        // Refusing a listing is a fine answer; escaping the folder or crashing is not.
    }
    fuzzsupport::requireOnlyInside(root, cache, "a listed path landed outside the cache folder");
    return 0;
}
