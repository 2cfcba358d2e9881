#pragma once
// The speech-synthesis back end's error, also thrown by the custom pronunciation lexicon.
// what() is the case's description.

#include <string>

#include "Sonvale/Shared/Error.hpp"

namespace sonvale {

class TTSError : public Error {
public:
    enum class Case {
        downloadFailed,
        corruptedModel,
        modelNotFound,
        processingFailed,
    };

    /// "Download failed: " + message.
    static TTSError downloadFailed(std::string message) { return TTSError(Case::downloadFailed, std::move(message)); }
    /// "Model " + message + " is corrupted".
    static TTSError corruptedModel(std::string message) { return TTSError(Case::corruptedModel, std::move(message)); }
    /// "Model " + message + " not found".
    static TTSError modelNotFound(std::string message) { return TTSError(Case::modelNotFound, std::move(message)); }
    /// "Processing failed: " + message.
    static TTSError processingFailed(std::string message) {
        return TTSError(Case::processingFailed, std::move(message));
    }

    Case errorCase() const { return case_; }
    /// The text every case carries.
    const std::string& message() const { return message_; }

    /// The description of a case with its text.
    static std::string describe(Case errorCase, const std::string& message);

    friend bool operator==(const TTSError& a, const TTSError& b) {
        return a.case_ == b.case_ && a.message_ == b.message_;
    }

private:
    TTSError(Case errorCase, std::string message)
        : Error(describe(errorCase, message)), case_(errorCase), message_(std::move(message)) {}

    Case case_;
    std::string message_;
};

}  // namespace sonvale
