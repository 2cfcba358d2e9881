#pragma once
// The speech-engine adapter's own errors. Engine failures (download, loading, recognition)
// reach the caller as the engine's errors; only engineNotLoaded is raised here.

#include <string>

#include "Sonvale/Shared/Error.hpp"

namespace quillora {

class STTError : public sonvale::Error {
public:
    enum class Case {
        transcriptionFailed,  // "Transcription failed: " + detail
        modelDownloadFailed,  // "Model download failed: " + detail
        engineNotLoaded,      // "STT engine is not loaded"
    };

    static STTError transcriptionFailed(const std::string& detail);
    static STTError modelDownloadFailed(const std::string& detail);
    static STTError engineNotLoaded();

    Case errorCase() const noexcept { return case_; }
    /// The text carried by the first two cases; empty for engineNotLoaded.
    const std::string& detail() const noexcept { return detail_; }

private:
    STTError(Case errorCase, std::string description, std::string detail);

    Case case_;
    std::string detail_;
};

}  // namespace quillora
