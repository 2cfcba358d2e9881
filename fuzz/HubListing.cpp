// Repository listings as the hub answers them, fed to a real download from a hub on 127.0.0.1
// that gives the same answer for every folder and a few bytes for every file: whatever the
// listing claims, the download ends (with files or an error) and writes nothing outside the
// repository's cache folder.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "FuzzSupport.hpp"
#include "Sonvale/DownloadUtils.hpp"
#include "Sonvale/Repo.hpp"
#include "Tests/Support/FakeHub.hpp"

namespace {

struct Hub {
    testsupport::FakeHub hub;
    std::unique_ptr<testsupport::FakeHub::EngineEnvironment> environment = hub.useAsModelHub();
    std::string listing;

    Hub() {
        hub.route("/api/models/*", [this](const testsupport::FakeHub::ReceivedRequest&) {
            return testsupport::FakeHub::Reply::of(200, listing, "application/json");
        });
        hub.route("/" + std::string(sonvale::Repo(sonvale::Repo::vad).remotePath()) + "/resolve/main/*",
                  [](const testsupport::FakeHub::ReceivedRequest&) {
                      return testsupport::FakeHub::Reply::of(200, "weights");
                  });
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path root = fuzzsupport::scratch() / "hub";
    static Hub hub;
    hub.listing.assign(reinterpret_cast<const char*>(data), size);
    hub.hub.clearRequests();

    const auto cache = root / "cache";
    fuzzsupport::resetFolder(root);
    std::filesystem::create_directories(cache);
    try {
        sonvale::DownloadUtils::downloadRepo(sonvale::Repo::vad, cache);
    } catch (const std::exception&) {
        // Refusing a listing is a fine answer; escaping the folder or crashing is not.
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        fuzzsupport::require(entry.path() == cache || fuzzsupport::isInside(entry.path(), cache),
                             "a listed path landed outside the cache folder");
        fuzzsupport::require(!entry.is_symlink(), "a download made a symbolic link");
    }
    return 0;
}
