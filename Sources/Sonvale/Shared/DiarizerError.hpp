#pragma once
// The diarizers' error, also thrown by the aligned-memory pool (ANEMemoryOptimizer).
// what() is the case's description.

#include <string>

#include "Sonvale/Shared/Error.hpp"

namespace sonvale {

class DiarizerError : public Error {
public:
    enum class Case {
        processingFailed,
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
    };

    static DiarizerError processingFailed(std::string message) {
        return DiarizerError(Case::processingFailed, std::move(message));
    }
    static DiarizerError notInitialized() { return DiarizerError(Case::notInitialized); }
    static DiarizerError modelDownloadFailed() { return DiarizerError(Case::modelDownloadFailed); }
    static DiarizerError modelCompilationFailed() { return DiarizerError(Case::modelCompilationFailed); }
    static DiarizerError embeddingExtractionFailed() { return DiarizerError(Case::embeddingExtractionFailed); }
    static DiarizerError invalidAudioData() { return DiarizerError(Case::invalidAudioData); }
    static DiarizerError memoryAllocationFailed() { return DiarizerError(Case::memoryAllocationFailed); }
    static DiarizerError invalidArrayBounds() { return DiarizerError(Case::invalidArrayBounds); }

    /// The case without its payload.
    Case errorCase() const { return case_; }
    /// The message of processingFailed; empty for the other cases.
    const std::string& message() const { return message_; }

    /// The description of a case: "Processing failed: " + message, or the case's fixed text.
    static std::string describe(Case errorCase, const std::string& message = {});

    friend bool operator==(const DiarizerError& a, const DiarizerError& b) {
        return a.case_ == b.case_ && a.message_ == b.message_;
    }

private:
    explicit DiarizerError(Case errorCase, std::string message = {})
        : Error(describe(errorCase, message)), case_(errorCase), message_(std::move(message)) {}

    Case case_;
    std::string message_;
};

}  // namespace sonvale
