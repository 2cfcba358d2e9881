#pragma once
// How sure the recogniser is of a whole result, from the confidences of its tokens. Every
// way to a result (one pass, chunked) scores it by this one rule.

#include <cstddef>
#include <span>
#include <string_view>

#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale {

/// 0.1 for a text that is empty or all white space; else the mean of the token confidences
/// clamped to [0.1, 1] (0.1 for a NaN mean) when there is one confidence per token; else 0.5,
/// after the warning "Expected token confidences but got none - this should not happen" on
/// `logger`.
float resultConfidence(std::string_view text, std::span<const float> tokenConfidences, std::size_t tokenCount,
                       const AppLogger& logger);

}  // namespace sonvale
