/*
 * Builds the detector's errors: the base class gets the full description, message_ the bare text.
 */
#include "Sonvale/VAD/VadError.hpp"

namespace sonvale {

VadError::VadError(Case errorCase, std::string description, std::string message)
    : Error(std::move(description)), case_(errorCase), message_(std::move(message)) {}

VadError VadError::modelProcessingFailed(std::string message) {
    // The message is copied, not moved: argument order is unspecified, so a move could empty it
    // before the concatenation.
    return VadError(Case::modelProcessingFailed, "Model processing failed: " + message, message);
}

VadError VadError::notInitialized() { return VadError(Case::notInitialized, "VAD system not initialized"); }

VadError VadError::modelLoadingFailed() { return VadError(Case::modelLoadingFailed, "Failed to load VAD model"); }

}  // namespace sonvale
