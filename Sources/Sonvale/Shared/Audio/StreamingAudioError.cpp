/*
 * Words the allocation failure: kind "Input" with 16384 frames gives "Failed to allocate input
 * buffer (16384 frames)", which what() prefixes with "Processing failed: ".
 */
#include "Sonvale/Shared/Audio/StreamingAudioError.hpp"

#include "Platform/Text/Ascii/AsciiCase.hpp"

namespace sonvale {

StreamingAudioError StreamingAudioError::failedToAllocateBuffer(const std::string& kind, uint64_t requestedFrames) {
    return processingFailed("Failed to allocate " + text::asciiLowercased(kind) + " buffer (" + std::to_string(requestedFrames) + " frames)");
}

}  // namespace sonvale
