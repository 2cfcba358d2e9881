// An audio file of any format as the streaming path reads it (a long file given to the batch
// recogniser): converted piece by piece into a temporary raw file at 16 kHz and mapped as a
// sample source. Whatever the file claims, the source is made or refused with a
// StreamingAudioError, its samples read back, and no temporary file outlives it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "Sonvale/Shared/Audio/StreamingAudioError.hpp"
#include "Sonvale/Shared/Audio/StreamingAudioSourceFactory.hpp"
#include "Sonvale/Shared/UserFolders.hpp"

namespace {

bool temporaryFolderIsEmpty() {
    std::error_code error;
    auto folder = sonvale::UserFolders::temporary();
    return !std::filesystem::exists(folder, error) || std::filesystem::is_empty(folder, error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto file = fuzzsupport::scratch() / "streaming" / "input.audio";
    fuzzsupport::writeFile(file, std::string(reinterpret_cast<const char*>(data), size));
    try {
        auto made = sonvale::StreamingAudioSourceFactory().makeDiskBackedSource(file, 16000);
        const std::int64_t count = made.source.sampleCount();
        std::vector<float> samples(64);
        made.source.copySamples(samples.data(), 0, 64);
        made.source.copySamples(samples.data(), count - 32, 64);
        made.source.cleanup();
    } catch (const sonvale::StreamingAudioError&) {
    }
    fuzzsupport::require(temporaryFolderIsEmpty(), "a temporary audio file outlived its source");
    return 0;
}
