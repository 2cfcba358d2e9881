#pragma once
// How the speaker timeline turns per-frame probabilities into segments: hysteresis
// thresholds, pads, minimum lengths and how many confirmed frames it keeps.

#include <cstdint>
#include <optional>
#include <string_view>

namespace sonvale {

/// Frames in `seconds` at `frameDurationSeconds` per frame, rounded to the nearest integer
/// (halves away from zero). A value that is not a number, or whose frame count does not fit
/// a 64-bit integer, is refused with SortformerError.configurationError naming `what`.
std::int64_t sortformerSecondsToFrames(float seconds, float frameDurationSeconds, std::string_view what);

struct SortformerPostProcessingConfig {
    /// Seconds per frame that the seconds-based initializer divides by.
    static constexpr float secondsPerFrame = 0.08f;

    float onsetThreshold = 0.5f;   // an inactive speaker turns on above this probability
    float offsetThreshold = 0.5f;  // an active speaker turns off below this probability
    std::int64_t onsetPadFrames = 0;   // frames a segment start moves earlier
    std::int64_t offsetPadFrames = 0;  // frames a segment end moves later
    std::int64_t minFramesOn = 0;      // a closed segment is kept only when longer than this
    std::int64_t minFramesOff = 0;     // an onset this close after the previous segment continues it
    std::optional<std::int64_t> maxStoredFrames;  // confirmed frames kept; none keeps all
    static constexpr std::int64_t numSpeakers = 4;
    static constexpr float frameDurationSeconds = secondsPerFrame;

    /// Stores the values unchanged.
    SortformerPostProcessingConfig(float onsetThreshold = 0.5f, float offsetThreshold = 0.5f,
                                   std::int64_t onsetPadFrames = 0, std::int64_t offsetPadFrames = 0,
                                   std::int64_t minFramesOn = 0, std::int64_t minFramesOff = 0,
                                   std::optional<std::int64_t> maxStoredFrames = std::nullopt)
        : onsetThreshold(onsetThreshold),
          offsetThreshold(offsetThreshold),
          onsetPadFrames(onsetPadFrames),
          offsetPadFrames(offsetPadFrames),
          minFramesOn(minFramesOn),
          minFramesOff(minFramesOff),
          maxStoredFrames(maxStoredFrames) {}

    /// Durations in seconds, each turned into frames of 0.08 s. Throws
    /// SortformerError.configurationError for a duration that is not a number or too large.
    static SortformerPostProcessingConfig fromSeconds(float onsetThreshold = 0.5f, float offsetThreshold = 0.5f,
                                                      float onsetPadSeconds = 0, float offsetPadSeconds = 0,
                                                      float minDurationOn = 0, float minDurationOff = 0,
                                                      std::optional<std::int64_t> maxStoredFrames = std::nullopt);

    static SortformerPostProcessingConfig defaultConfig() { return {}; }

    // The frame counts in seconds; the setters round to whole frames and throw as fromSeconds.
    float onsetPadSeconds() const { return frameDurationSeconds * static_cast<float>(onsetPadFrames); }
    float offsetPadSeconds() const { return frameDurationSeconds * static_cast<float>(offsetPadFrames); }
    float minDurationOn() const { return frameDurationSeconds * static_cast<float>(minFramesOn); }
    float minDurationOff() const { return frameDurationSeconds * static_cast<float>(minFramesOff); }
    void setOnsetPadSeconds(float seconds);
    void setOffsetPadSeconds(float seconds);
    void setMinDurationOn(float seconds);
    void setMinDurationOff(float seconds);

    friend bool operator==(const SortformerPostProcessingConfig&, const SortformerPostProcessingConfig&) = default;
};

}  // namespace sonvale
