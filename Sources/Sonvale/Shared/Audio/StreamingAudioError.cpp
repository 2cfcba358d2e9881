#include "Sonvale/Shared/Audio/StreamingAudioError.hpp"

#include <cctype>

namespace sonvale {

StreamingAudioError StreamingAudioError::failedToAllocateBuffer(const std::string& kind, uint64_t requestedFrames) {
    std::string lower = kind;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return processingFailed("Failed to allocate " + lower + " buffer (" + std::to_string(requestedFrames) + " frames)");
}

}  // namespace sonvale
