#pragma once
// The errors of the streaming recogniser and the session. Cases that wrap another error
// keep that error's description; what() is the case's description.

#include <exception>
#include <string>

#include "Sonvale/ASR/AudioSource.hpp"
#include "Sonvale/Shared/Error.hpp"

namespace sonvale {

/// "microphone" or "system".
const char* toString(AudioSource source);

class StreamingAsrError : public Error {
public:
    enum class Case {
        streamAlreadyExists,
        audioBufferProcessingFailed,
        audioConversionFailed,
        modelProcessingFailed,
        invalidConfiguration,
        modelsNotLoaded,
        bufferOverflow,
    };

    static StreamingAsrError streamAlreadyExists(AudioSource source);
    static StreamingAsrError audioBufferProcessingFailed(const std::exception& error);
    static StreamingAsrError audioConversionFailed(const std::exception& error);
    static StreamingAsrError modelProcessingFailed(const std::exception& error);
    static StreamingAsrError invalidConfiguration(const std::string& message);
    static StreamingAsrError modelsNotLoaded();
    static StreamingAsrError bufferOverflow();

    Case errorCase() const { return case_; }
    /// The case's name and payload, as recovery logs it: "modelProcessingFailed(...)".
    std::string textualForm() const;

    bool operator==(const StreamingAsrError& other) const {
        return case_ == other.case_ && description() == other.description();
    }

private:
    StreamingAsrError(Case errorCase, std::string description, std::string payload);
    Case case_;
    std::string payload_;
};

}  // namespace sonvale
