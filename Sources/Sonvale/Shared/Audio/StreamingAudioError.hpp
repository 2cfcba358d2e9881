#pragma once
// The error of making a disk-backed sample source: "Processing failed: " + a message.

#include <cstdint>
#include <string>

#include "Sonvale/Shared/Error.hpp"

namespace sonvale {

class StreamingAudioError : public Error {
public:
    enum class Case { processingFailed };

    static StreamingAudioError processingFailed(std::string message) {
        return StreamingAudioError(std::move(message));
    }
    /// "Failed to allocate <kind, lower-cased> buffer (<frames> frames)".
    static StreamingAudioError failedToAllocateBuffer(const std::string& kind, uint64_t requestedFrames);

    Case errorCase() const { return Case::processingFailed; }
    const std::string& message() const { return message_; }

private:
    explicit StreamingAudioError(std::string message)
        : Error("Processing failed: " + message), message_(std::move(message)) {}

    std::string message_;
};

}  // namespace sonvale
