#pragma once
// The result of one transcription.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonvale/ASR/ASRPerformanceMetrics.hpp"
#include "Sonvale/ASR/TokenTiming.hpp"

namespace sonvale {

struct ASRResult {
    /// The recognised text.
    std::string text;
    /// Mean token confidence, clamped to [0.1, 1] (0.1 for an empty text).
    float confidence = 0;
    /// Length of the transcribed audio, seconds.
    double duration = 0;
    /// Wall-clock seconds the transcription took.
    double processingTime = 0;
    /// One record per emitted token, in time order.
    std::optional<std::vector<TokenTiming>> tokenTimings;
    /// Per-stage timings when a caller supplies them; the recogniser leaves it absent.
    std::optional<ASRPerformanceMetrics> performanceMetrics;
    /// Vocabulary terms that custom-vocabulary boosting detected in the audio.
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    /// Vocabulary terms that boosting substituted into text.
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    /// Real-time factor: duration / processingTime, both taken in single precision
    /// (+infinity for a processing time of 0, NaN when the duration is 0 too).
    float rtfx() const;

    /// A copy with this text and these vocabulary terms; everything else unchanged.
    ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                            std::optional<std::vector<std::string>> applied) const;

    using CodingError = ASRPerformanceMetrics::CodingError;

    /// A JSON object with the field names as keys; absent optional fields are left out and
    /// rtfx is not written. Throws CodingError for a non-finite number.
    std::string encodedJSON() const;
    /// Reads that form: "text", "confidence", "duration" and "processingTime" are required,
    /// the rest optional (a missing key or null reads as absent). Throws CodingError.
    static ASRResult decodedFromJSON(std::string_view json);

    friend bool operator==(const ASRResult&, const ASRResult&) = default;
};

}  // namespace sonvale
