/*
 * Builds the streaming errors through one factory per case, each supplying a readable description
 * and a bare payload. The description serves people and equality, while textualForm joins the case
 * name and payload for the recovery log.
 */
#include "Sonvale/ASR/Streaming/StreamingAsrError.hpp"

namespace sonvale {

const char* toString(AudioSource source) { return source == AudioSource::microphone ? "microphone" : "system"; }

StreamingAsrError::StreamingAsrError(Case errorCase, std::string description, std::string payload)
    : Error(std::move(description)), case_(errorCase), payload_(std::move(payload)) {}

StreamingAsrError StreamingAsrError::streamAlreadyExists(AudioSource source) {
    return {Case::streamAlreadyExists, std::string("A stream already exists for source: ") + toString(source),
            toString(source)};
}
// Only the text of the wrapped error is copied, so that error need not outlive this one, but its
// type is lost.
StreamingAsrError StreamingAsrError::audioBufferProcessingFailed(const std::exception& error) {
    return {Case::audioBufferProcessingFailed, std::string("Audio buffer processing failed: ") + error.what(),
            error.what()};
}
StreamingAsrError StreamingAsrError::audioConversionFailed(const std::exception& error) {
    return {Case::audioConversionFailed, std::string("Audio conversion failed: ") + error.what(), error.what()};
}
StreamingAsrError StreamingAsrError::modelProcessingFailed(const std::exception& error) {
    return {Case::modelProcessingFailed, std::string("Model processing failed: ") + error.what(), error.what()};
}
StreamingAsrError StreamingAsrError::invalidConfiguration(const std::string& message) {
    return {Case::invalidConfiguration, "Invalid configuration: " + message, message};
}
StreamingAsrError StreamingAsrError::modelsNotLoaded() {
    return {Case::modelsNotLoaded, "ASR models have not been loaded", ""};
}
StreamingAsrError StreamingAsrError::bufferOverflow() {
    return {Case::bufferOverflow, "Audio buffer overflow occurred", ""};
}

std::string StreamingAsrError::textualForm() const {
    // Indexed by the numeric value of Case, so the order must match the enum in the header; a new
    // case needs its name at the same position.
    static const char* const names[] = {"streamAlreadyExists", "audioBufferProcessingFailed", "audioConversionFailed",
                                        "modelProcessingFailed", "invalidConfiguration",      "modelsNotLoaded",
                                        "bufferOverflow"};
    std::string text = names[static_cast<int>(case_)];
    // A payload gives "streamAlreadyExists(microphone)"; without one the name stands alone, as in
    // "modelsNotLoaded".
    if (!payload_.empty()) text += "(" + payload_ + ")";
    return text;
}

}  // namespace sonvale
