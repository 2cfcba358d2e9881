#pragma once
// Timings and memory of one recognition: per stage, in total, as a real-time factor.
// Encodes to JSON with the field names as keys; "gpuUtilization" only when measured.

#include <optional>
#include <string>
#include <string_view>

#include "Sonvale/Shared/Error.hpp"

namespace sonvale {

struct ASRPerformanceMetrics {
    double preprocessorTime = 0;        // seconds of feature extraction
    double encoderTime = 0;             // seconds of the encoder
    double decoderTime = 0;             // seconds of decoding
    double totalProcessingTime = 0;     // wall-clock seconds of the whole operation
    float rtfx = 0;                     // seconds of audio per second of processing
    float peakMemoryMB = 0;             // highest resident memory seen, MiB
    std::optional<float> gpuUtilization;  // percent; absent when not measured

    /// Multi-line text: stage times ("%.3f" s), RTFx and memory ("%.1f"), GPU or "N/A".
    std::string summary() const;

    /// A JSON object of the fields. Throws CodingError for a non-finite number, which JSON
    /// cannot hold.
    std::string encodedJSON() const;
    /// Reads encodedJSON()'s form; every key but "gpuUtilization" is required. Throws
    /// CodingError for malformed text, a missing key or a value that is not a number.
    static ASRPerformanceMetrics decodedFromJSON(std::string_view json);

    class CodingError : public Error {
    public:
        using Error::Error;
    };

    friend bool operator==(const ASRPerformanceMetrics&, const ASRPerformanceMetrics&) = default;
};

}  // namespace sonvale
