/*
 * Each factory pairs a case with a finished sentence, which goes to the Error base, and keeps the
 * bare text beside it for callers that need only the detail.
 */
#include "Sonvale/TTS/PocketTTS/PocketTTSError.hpp"

namespace sonvale {

PocketTTSError::PocketTTSError(Case errorCase, std::string description, std::string text)
    : Error(std::move(description)), case_(errorCase), text_(std::move(text)) {}

PocketTTSError PocketTTSError::downloadFailed(std::string text) {
    // The text is copied, not moved, because argument evaluation order is unspecified and a move
    // could empty it before the concatenation.
    return PocketTTSError(Case::downloadFailed, "Download failed: " + text, text);
}

PocketTTSError PocketTTSError::corruptedModel(std::string text) {
    return PocketTTSError(Case::corruptedModel, "Model " + text + " is corrupted", text);
}

PocketTTSError PocketTTSError::modelNotFound(std::string text) {
    return PocketTTSError(Case::modelNotFound, "Model " + text + " not found", text);
}

PocketTTSError PocketTTSError::processingFailed(std::string text) {
    return PocketTTSError(Case::processingFailed, "Processing failed: " + text, text);
}

}  // namespace sonvale
