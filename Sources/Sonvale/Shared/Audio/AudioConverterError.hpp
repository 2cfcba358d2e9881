#pragma once
// The errors of AudioConverter, with their descriptions.

#include <cstdint>
#include <optional>
#include <string>

#include "Sonvale/Shared/Error.hpp"

namespace sonvale {

class AudioConverterError : public Error {
public:
    enum class Case {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
    };

    /// "Audio conversion failed: " + the underlying error's description, or "Unknown error".
    static AudioConverterError conversionFailed(std::optional<std::string> underlyingDescription);
    /// "Failed to copy samples from CMSampleBuffer (status: <status>)".
    static AudioConverterError sampleBufferCopyFailed(int32_t status);
    static AudioConverterError failedToCreateConverter();
    static AudioConverterError failedToCreateBuffer();
    static AudioConverterError sampleBufferFormatMissing();
    static AudioConverterError failedToCreateSourceFormat();

    Case errorCase() const { return case_; }
    /// The underlying error's description of conversionFailed, when there was one.
    const std::optional<std::string>& underlyingDescription() const { return underlying_; }
    /// The status of sampleBufferCopyFailed (0 for the other cases).
    int32_t status() const { return status_; }

private:
    AudioConverterError(Case errorCase, std::string description, std::optional<std::string> underlying = std::nullopt,
                        int32_t status = 0)
        : Error(std::move(description)), case_(errorCase), underlying_(std::move(underlying)), status_(status) {}

    Case case_;
    std::optional<std::string> underlying_;
    int32_t status_;
};

}  // namespace sonvale
