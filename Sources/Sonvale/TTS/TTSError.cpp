/*
 * Builds an error's what() text from its case; the constructor calls it for the base class before
 * moving the message into its own member.
 */
#include "Sonvale/TTS/TTSError.hpp"

namespace sonvale {

std::string TTSError::describe(Case errorCase, const std::string& message) {
    switch (errorCase) {
        case Case::downloadFailed: return "Download failed: " + message;
        case Case::corruptedModel: return "Model " + message + " is corrupted";
        case Case::modelNotFound: return "Model " + message + " not found";
        case Case::processingFailed: return "Processing failed: " + message;
    }
    return message;
}

}  // namespace sonvale
