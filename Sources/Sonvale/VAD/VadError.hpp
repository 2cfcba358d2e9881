#pragma once
// The detector's errors; what() is the case's description.

#include <string>

#include "Sonvale/Shared/Error.hpp"

namespace sonvale {

class VadError : public Error {
public:
    enum class Case { modelProcessingFailed, notInitialized, modelLoadingFailed };

    /// "Model processing failed: " + message.
    static VadError modelProcessingFailed(std::string message);
    /// "VAD system not initialized".
    static VadError notInitialized();
    /// "Failed to load VAD model".
    static VadError modelLoadingFailed();

    Case errorCase() const { return case_; }
    /// The message of modelProcessingFailed; empty otherwise.
    const std::string& message() const { return message_; }
    const std::string& errorDescription() const { return description(); }

private:
    VadError(Case errorCase, std::string description, std::string message = {});
    Case case_;
    std::string message_;
};

}  // namespace sonvale
