/*
 * Builds the text an error carries as what(); the constructor in the header passes it to the base
 * class before moving the message into its own member.
 */
#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizationError.hpp"

namespace sonvale {

std::string OfflineDiarizationError::describe(Case errorCase, const std::string& message) {
    switch (errorCase) {
        case Case::modelNotLoaded: return "Model not loaded: " + message;
        case Case::invalidConfiguration: return "Invalid configuration: " + message;
        case Case::invalidBatchSize: return "Invalid batch size: " + message;
        case Case::processingFailed: return "Processing failed: " + message;
        case Case::exportFailed: return "Failed to export data: " + message;
        // The message is ignored here, so this text has no trailing colon.
        case Case::noSpeechDetected: return "No speech detected in audio";
    }
    return {};
}

}  // namespace sonvale
