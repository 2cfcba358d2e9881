#pragma once
// The whole-file diarizer's error: every stage of its pipeline throws this type.
// what() is the case's description.

#include <string>

#include "Sonvale/Shared/Error.hpp"

namespace sonvale {

class OfflineDiarizationError : public Error {
public:
    enum class Case {
        modelNotLoaded,
        invalidConfiguration,
        invalidBatchSize,
        processingFailed,
        exportFailed,
        noSpeechDetected,
    };

    static OfflineDiarizationError modelNotLoaded(std::string message) {
        return OfflineDiarizationError(Case::modelNotLoaded, std::move(message));
    }
    static OfflineDiarizationError invalidConfiguration(std::string message) {
        return OfflineDiarizationError(Case::invalidConfiguration, std::move(message));
    }
    static OfflineDiarizationError invalidBatchSize(std::string message) {
        return OfflineDiarizationError(Case::invalidBatchSize, std::move(message));
    }
    static OfflineDiarizationError processingFailed(std::string message) {
        return OfflineDiarizationError(Case::processingFailed, std::move(message));
    }
    static OfflineDiarizationError exportFailed(std::string message) {
        return OfflineDiarizationError(Case::exportFailed, std::move(message));
    }
    static OfflineDiarizationError noSpeechDetected() { return OfflineDiarizationError(Case::noSpeechDetected, {}); }

    Case errorCase() const { return case_; }
    /// The case's text; empty for noSpeechDetected.
    const std::string& message() const { return message_; }

    /// "Model not loaded: ", "Invalid configuration: ", "Invalid batch size: ",
    /// "Processing failed: ", "Failed to export data: " + message; "No speech detected in audio".
    static std::string describe(Case errorCase, const std::string& message);

    friend bool operator==(const OfflineDiarizationError& a, const OfflineDiarizationError& b) {
        return a.case_ == b.case_ && a.message_ == b.message_;
    }

private:
    OfflineDiarizationError(Case errorCase, std::string message)
        : Error(describe(errorCase, message)), case_(errorCase), message_(std::move(message)) {}

    Case case_;
    std::string message_;
};

}  // namespace sonvale
