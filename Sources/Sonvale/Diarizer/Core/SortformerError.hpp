#pragma once
// The streaming diarizer's error. what() is the case's description; the payload completes it.

#include <string>

#include "Sonvale/Shared/Error.hpp"

namespace sonvale {

class SortformerError : public Error {
public:
    enum class Case {
        modelLoadFailed,
        preprocessorFailed,
        inferenceFailed,
        invalidState,
        configurationError,
        insufficientChunkLength,
        insufficientPredsLength,
        notInitialized,
        invalidAudioData,
    };

    static SortformerError modelLoadFailed(std::string message) { return {Case::modelLoadFailed, std::move(message)}; }
    static SortformerError preprocessorFailed(std::string message) {
        return {Case::preprocessorFailed, std::move(message)};
    }
    static SortformerError inferenceFailed(std::string message) { return {Case::inferenceFailed, std::move(message)}; }
    static SortformerError invalidState(std::string message) { return {Case::invalidState, std::move(message)}; }
    static SortformerError configurationError(std::string message) {
        return {Case::configurationError, std::move(message)};
    }
    static SortformerError insufficientChunkLength(std::string message) {
        return {Case::insufficientChunkLength, std::move(message)};
    }
    static SortformerError insufficientPredsLength(std::string message) {
        return {Case::insufficientPredsLength, std::move(message)};
    }
    static SortformerError notInitialized() { return {Case::notInitialized, {}}; }
    static SortformerError invalidAudioData() { return {Case::invalidAudioData, {}}; }

    Case errorCase() const { return case_; }
    /// The payload of the cases that carry one; empty for the others.
    const std::string& message() const { return message_; }

    /// "Failed to load Sortformer model: " + message, ..., or the fixed text of a case without payload.
    static std::string describe(Case errorCase, const std::string& message);

private:
    SortformerError(Case errorCase, std::string message)
        : Error(describe(errorCase, message)), case_(errorCase), message_(std::move(message)) {}

    Case case_;
    std::string message_;
};

}  // namespace sonvale
