#pragma once
// The errors the PocketTTS back end throws to its callers; what() is the case's description.

#include <string>

#include "Sonvale/Shared/Error.hpp"

namespace sonvale {

class PocketTTSError : public Error {
public:
    enum class Case { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    /// "Download failed: " + text.
    static PocketTTSError downloadFailed(std::string text);
    /// "Model " + text + " is corrupted".
    static PocketTTSError corruptedModel(std::string text);
    /// "Model " + text + " not found".
    static PocketTTSError modelNotFound(std::string text);
    /// "Processing failed: " + text.
    static PocketTTSError processingFailed(std::string text);

    Case errorCase() const { return case_; }
    const std::string& text() const { return text_; }
    const std::string& errorDescription() const { return description(); }

private:
    PocketTTSError(Case errorCase, std::string description, std::string text);
    Case case_;
    std::string text_;
};

}  // namespace sonvale
