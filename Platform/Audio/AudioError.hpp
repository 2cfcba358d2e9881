#pragma once
// The error every operation of the audio layer throws or reports. Its text says what failed
// in words a log line or a user can act on; the code lets callers branch without parsing it.

#include <stdexcept>
#include <string>

namespace avf {

class AudioError : public std::runtime_error {
public:
    enum class Code {
        fileOpenFailed,     // the file is missing, unreadable or not audio
        fileReadFailed,     // a read from an open file failed
        fileWriteFailed,    // a write to an open file failed
        unsupportedFormat,  // a format the layer cannot represent or convert
        formatMismatch,     // a buffer of another format than the operation expects
        invalidBuffer,      // a buffer without capacity or without the data asked for
        converterFailed,    // the sample-rate converter reported a failure
    };

    AudioError(Code code, const std::string& description) : std::runtime_error(description), code_(code) {}

    Code code() const noexcept { return code_; }
    /// The human-readable description (the same text as what()).
    std::string localizedDescription() const { return what(); }

private:
    Code code_;
};

}  // namespace avf
