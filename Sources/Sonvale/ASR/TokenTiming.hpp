#pragma once
// One emitted token with its place in time and the joint network's confidence in it.

#include <string>
#include <string_view>

#include "Sonvale/ASR/ASRPerformanceMetrics.hpp"

namespace sonvale {

struct TokenTiming {
    /// The vocabulary piece with the word-boundary mark U+2581 turned into a space;
    /// "token_" + the id for an id the vocabulary lacks.
    std::string token;
    int tokenId = 0;
    /// Start, seconds (encoder frame x 0.08).
    double startTime = 0;
    /// End, seconds; always later than startTime.
    double endTime = 0;
    /// The joint network's probability of the token, in [0, 1].
    float confidence = 0;

    using CodingError = ASRPerformanceMetrics::CodingError;

    /// A JSON object with the keys "token", "tokenId", "startTime", "endTime", "confidence".
    /// Throws CodingError for a non-finite number, which JSON cannot hold.
    std::string encodedJSON() const;
    /// Reads that form; every key is required. Throws CodingError.
    static TokenTiming decodedFromJSON(std::string_view json);

    friend bool operator==(const TokenTiming&, const TokenTiming&) = default;
};

}  // namespace sonvale
