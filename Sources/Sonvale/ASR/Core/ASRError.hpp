#pragma once
// The recogniser's errors. what() is the case's description.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "Sonvale/Shared/Error.hpp"

namespace sonvale {

class ASRError : public Error {
public:
    enum class Case {
        processingFailed,           // a malformed model output or an inconsistency; message says which
        unsupportedPlatform,        // message
        streamingConversionFailed,  // underlying error
        fileAccessFailed,           // file path and underlying error
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
        invalidConfiguration,       // the field and the reason
    };

    /// "ASR processing failed: " + message.
    static ASRError processingFailed(std::string message);
    /// The message itself.
    static ASRError unsupportedPlatform(std::string message);
    /// "Streaming audio conversion failed: " + the underlying error's description.
    static ASRError streamingConversionFailed(const std::exception& underlying);
    /// "Failed to access audio file at " + path + ": " + the underlying error's description.
    static ASRError fileAccessFailed(std::filesystem::path path, const std::exception& underlying);
    /// "AsrManager not initialized. Call initialize() first."
    static ASRError notInitialized();
    /// "Invalid audio data provided. Must be at least 1 second of 16kHz audio."
    static ASRError invalidAudioData();
    /// "Failed to load Parakeet CoreML models."
    static ASRError modelLoadFailed();
    /// "CoreML model compilation failed after recovery attempts."
    static ASRError modelCompilationFailed();
    /// "Invalid ASR configuration: " + message (the field and the reason).
    static ASRError invalidConfiguration(std::string message);

    Case errorCase() const { return case_; }
    /// The message of processingFailed, unsupportedPlatform and invalidConfiguration; empty otherwise.
    const std::string& message() const { return message_; }
    /// The file of fileAccessFailed.
    const std::optional<std::filesystem::path>& path() const { return path_; }
    /// The underlying error's description (streamingConversionFailed, fileAccessFailed).
    const std::string& underlyingDescription() const { return underlying_; }
    /// The same text as what().
    const std::string& errorDescription() const { return description(); }

private:
    ASRError(Case errorCase, std::string description);

    Case case_;
    std::string message_;
    std::optional<std::filesystem::path> path_;
    std::string underlying_;
};

}  // namespace sonvale
