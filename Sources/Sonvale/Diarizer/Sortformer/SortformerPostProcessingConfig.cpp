/*
 * Turns durations in seconds into the whole frame counts that the configuration stores. One
 * conversion function does the rounding and the range check, and both the factory and the setters
 * go through it with the same frame duration, so they agree on each value.
 */
#include "Sonvale/Diarizer/Sortformer/SortformerPostProcessingConfig.hpp"

#include <cmath>
#include <string>

#include "Sonvale/Diarizer/Core/SortformerError.hpp"
#include "Platform/Numeric/WholeNumbers.hpp"

namespace sonvale {

std::int64_t sortformerSecondsToFrames(float seconds, float frameDurationSeconds, std::string_view what) {
    // For example, 0.5 s at 0.08 s per frame is 6.25 and becomes 6 frames.
    const double frames = std::round(static_cast<double>(seconds / frameDurationSeconds));
    // The check has to precede the cast, since converting NaN or an out-of-range double to an
    // integer is undefined in C++.
    if (!numeric::truncatesToInt64(frames)) {
        throw SortformerError::configurationError(std::string(what) +
                                                  " must be a finite number of seconds within the frame range");
    }
    return static_cast<std::int64_t>(frames);
}

SortformerPostProcessingConfig SortformerPostProcessingConfig::fromSeconds(float onsetThreshold, float offsetThreshold,
                                                                           float onsetPadSeconds,
                                                                           float offsetPadSeconds, float minDurationOn,
                                                                           float minDurationOff,
                                                                           std::optional<std::int64_t> maxStoredFrames) {
    // Thresholds and maxStoredFrames pass through unconverted. C++ does not fix the order in which
    // these arguments are evaluated, so with several bad durations the error may name any one of
    // them.
    return SortformerPostProcessingConfig(onsetThreshold, offsetThreshold,
                                          sortformerSecondsToFrames(onsetPadSeconds, secondsPerFrame, "onsetPadSeconds"),
                                          sortformerSecondsToFrames(offsetPadSeconds, secondsPerFrame, "offsetPadSeconds"),
                                          sortformerSecondsToFrames(minDurationOn, secondsPerFrame, "minDurationOn"),
                                          sortformerSecondsToFrames(minDurationOff, secondsPerFrame, "minDurationOff"),
                                          maxStoredFrames);
}

// A throw happens before the assignment, so the old count survives. Reading the value back gives
// the rounded duration: setting 0.1 s stores 1 frame, which reads as 0.08 s.
void SortformerPostProcessingConfig::setOnsetPadSeconds(float seconds) {
    onsetPadFrames = sortformerSecondsToFrames(seconds, frameDurationSeconds, "onsetPadSeconds");
}
void SortformerPostProcessingConfig::setOffsetPadSeconds(float seconds) {
    offsetPadFrames = sortformerSecondsToFrames(seconds, frameDurationSeconds, "offsetPadSeconds");
}
void SortformerPostProcessingConfig::setMinDurationOn(float seconds) {
    minFramesOn = sortformerSecondsToFrames(seconds, frameDurationSeconds, "minDurationOn");
}
void SortformerPostProcessingConfig::setMinDurationOff(float seconds) {
    minFramesOff = sortformerSecondsToFrames(seconds, frameDurationSeconds, "minDurationOff");
}

}  // namespace sonvale
