// The update feed's body (JSON with "version" and "url") and the version strings it compares:
// whatever the server sends becomes one message to show, never a crash.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.hpp"
#include "Quillora/App/SoftwareUpdater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parts = fuzzsupport::splitParts(data, size, 2);
    auto message = quillora::SoftwareUpdater::readFeed(parts[0], "1.2.3");
    fuzzsupport::require(!message.isEmpty(), "a feed gave no message");
    const int forward = quillora::SoftwareUpdater::compareVersions(parts[0], parts[1]);
    const int backward = quillora::SoftwareUpdater::compareVersions(parts[1], parts[0]);
    fuzzsupport::require(forward == -backward, "version comparison is not antisymmetric");
    fuzzsupport::require(quillora::SoftwareUpdater::compareVersions(parts[1], parts[1]) == 0,
                         "a version differs from itself");
    return 0;
}
