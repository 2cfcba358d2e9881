#pragma once
// Why a microphone capture could not start. what() is the text the dictation status shows
// after "Microphone capture failed: ".

#include <string>

#include "Sonvale/Shared/Error.hpp"

namespace quillora {

class AudioCaptureError : public sonvale::Error {
public:
    enum class Case {
        engineStartFailed,  // "Audio engine failed to start: " + the reason
        noInputNode,        // "No audio input node available"
        conversionFailed,   // "Audio format conversion failed"
        noBuffersCaptured,  // "No audio buffers were captured" (an empty recording is no buffer instead)
    };

    static AudioCaptureError engineStartFailed(const std::string& reason) {
        return {Case::engineStartFailed, "Audio engine failed to start: " + reason, reason};
    }
    static AudioCaptureError noInputNode() { return {Case::noInputNode, "No audio input node available", {}}; }
    static AudioCaptureError conversionFailed() { return {Case::conversionFailed, "Audio format conversion failed", {}}; }
    static AudioCaptureError noBuffersCaptured() {
        return {Case::noBuffersCaptured, "No audio buffers were captured", {}};
    }

    Case errorCase() const { return case_; }
    /// The reason carried by engineStartFailed; empty for the other cases.
    const std::string& reason() const { return reason_; }

private:
    AudioCaptureError(Case errorCase, std::string description, std::string reason)
        : sonvale::Error(std::move(description)), case_(errorCase), reason_(std::move(reason)) {}

    Case case_;
    std::string reason_;
};

}  // namespace quillora
