/*
 * Turns an error case and its detail into the message text, usually a fixed prefix followed by the
 * caller's words.
 */
#include "Sonvale/Diarizer/Core/SortformerError.hpp"

namespace sonvale {

std::string SortformerError::describe(Case errorCase, const std::string& message) {
    switch (errorCase) {
        case Case::modelLoadFailed: return "Failed to load Sortformer model: " + message;
        case Case::preprocessorFailed: return "Preprocessor failed: " + message;
        case Case::inferenceFailed: return "Inference failed: " + message;
        case Case::invalidState: return "Invalid state: " + message;
        case Case::configurationError: return "Configuration error: " + message;
        case Case::insufficientChunkLength: return "Insufficient chunk length: " + message;
        case Case::insufficientPredsLength: return "Insufficient preds length: " + message;
        // This case and the next have fixed texts and drop the message argument.
        case Case::notInitialized: return "Sortformer diarizer not initialized. Call initialize() first.";
        case Case::invalidAudioData: return "Invalid audio data provided.";
    }
    // Reached only by a value that no case above names, which yields an empty text.
    return {};
}

}  // namespace sonvale
