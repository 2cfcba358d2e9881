/*
 * Builds each converter error by pairing a case with its fixed or composed text. The constructor
 * is private, so callers go through these factories and a case cannot be given another case's
 * message.
 */
#include "Sonvale/Shared/Audio/AudioConverterError.hpp"

namespace sonvale {

AudioConverterError AudioConverterError::conversionFailed(std::optional<std::string> underlyingDescription) {
    // value_or copies, so the optional is still intact for the move below. Without a description
    // the text ends in "Unknown error" while underlyingDescription() stays empty; a present but
    // empty string adds nothing after the colon.
    std::string text = "Audio conversion failed: " + underlyingDescription.value_or("Unknown error");
    return AudioConverterError(Case::conversionFailed, std::move(text), std::move(underlyingDescription));
}

AudioConverterError AudioConverterError::sampleBufferCopyFailed(int32_t status) {
    // The nullopt only fills the third parameter so that the status reaches the fourth; -50 gives
    // "(status: -50)" and status() == -50.
    return AudioConverterError(Case::sampleBufferCopyFailed,
                               "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")",
                               std::nullopt, status);
}

AudioConverterError AudioConverterError::failedToCreateConverter() {
    return AudioConverterError(Case::failedToCreateConverter, "Failed to create audio converter");
}

AudioConverterError AudioConverterError::failedToCreateBuffer() {
    return AudioConverterError(Case::failedToCreateBuffer, "Failed to create conversion buffer");
}

AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
    return AudioConverterError(Case::sampleBufferFormatMissing,
                               "Sample buffer is missing a valid audio format description.");
}

AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
    return AudioConverterError(Case::failedToCreateSourceFormat,
                               "Failed to create a source audio format description for CMSampleBuffer.");
}

}  // namespace sonvale
