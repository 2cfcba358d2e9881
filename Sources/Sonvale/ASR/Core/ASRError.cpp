/*
 * Builds the recogniser's errors through one factory per case. Each factory composes the complete
 * description first and passes it to the private constructor, which hands it to the Error base and
 * records the case. Factories with details then fill the matching fields on the finished object,
 * so fields a case does not use stay empty.
 */
#include "Sonvale/ASR/Core/ASRError.hpp"

namespace sonvale {

ASRError::ASRError(Case errorCase, std::string description) : Error(std::move(description)), case_(errorCase) {}

ASRError ASRError::processingFailed(std::string message) {
    ASRError error(Case::processingFailed, "ASR processing failed: " + message);
    // Moved only now because the description above still had to read it.
    error.message_ = std::move(message);
    return error;
}

ASRError ASRError::unsupportedPlatform(std::string message) {
    // Passed as a copy, so the text is still there to be moved into message_ on the next line.
    ASRError error(Case::unsupportedPlatform, message);
    error.message_ = std::move(message);
    return error;
}

ASRError ASRError::streamingConversionFailed(const std::exception& underlying) {
    ASRError error(Case::streamingConversionFailed,
                   std::string("Streaming audio conversion failed: ") + underlying.what());
    // Only the text is kept, so the error stays valid after the underlying exception is gone, but
    // its type is lost.
    error.underlying_ = underlying.what();
    return error;
}

ASRError ASRError::fileAccessFailed(std::filesystem::path path, const std::exception& underlying) {
    ASRError error(Case::fileAccessFailed,
                   "Failed to access audio file at " + path.string() + ": " + underlying.what());
    // The path must be moved after path.string() has gone into the description.
    error.path_ = std::move(path);
    error.underlying_ = underlying.what();
    return error;
}

ASRError ASRError::notInitialized() {
    return ASRError(Case::notInitialized, "AsrManager not initialized. Call initialize() first.");
}

ASRError ASRError::invalidAudioData() {
    return ASRError(Case::invalidAudioData, "Invalid audio data provided. Must be at least 1 second of 16kHz audio.");
}

ASRError ASRError::modelLoadFailed() { return ASRError(Case::modelLoadFailed, "Failed to load Parakeet CoreML models."); }

ASRError ASRError::modelCompilationFailed() {
    return ASRError(Case::modelCompilationFailed, "CoreML model compilation failed after recovery attempts.");
}

ASRError ASRError::invalidConfiguration(std::string message) {
    ASRError error(Case::invalidConfiguration, "Invalid ASR configuration: " + message);
    error.message_ = std::move(message);
    return error;
}

}  // namespace sonvale
