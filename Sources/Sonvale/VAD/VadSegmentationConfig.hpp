#pragma once
// Settings of offline segmentation and of streaming speech events. Streaming reads only
// minSilenceDuration, speechPadding, negativeThreshold and negativeThresholdOffset.

#include <optional>
#include <string>

namespace sonvale {

struct VadSegmentationConfig {
    /// Seconds (>= 0): shortest speech segment that is kept.
    double minSpeechDuration = 0.15;
    /// Seconds (>= 0): silence that must last this long to end a speech segment.
    double minSilenceDuration = 0.75;
    /// Seconds (> 0): longest segment before it is split; positive infinity never splits.
    double maxSpeechDuration = 14.0;
    /// Seconds (>= 0) added before and after each segment.
    double speechPadding = 0.1;
    /// Probability (0...1): a silence qualifies as a preferred split point only when its
    /// lowest probability is at or below this.
    float silenceThresholdForSplit = 0.3f;
    /// Probability (0...1): explicit end-of-speech threshold; absent derives it from the
    /// speech threshold and the offset.
    std::optional<float> negativeThreshold;
    /// Probability distance (>= 0) between the speech threshold and the negative threshold.
    float negativeThresholdOffset = 0.15f;
    /// Seconds (>= 0): a silence inside speech becomes a split candidate only when longer.
    double minSilenceAtMaxSpeech = 0.098;
    /// When no candidate qualifies by probability: split at the longest candidate (true)
    /// or at the most recent one (false).
    bool useMaxPossibleSilenceAtMaxSpeech = true;

    static VadSegmentationConfig defaultConfig() { return {}; }

    /// The end-of-speech threshold for this speech threshold: negativeThreshold when
    /// present, else max(baseThreshold - negativeThresholdOffset, 0.01) in single precision.
    float effectiveNegativeThreshold(float baseThreshold) const;
    /// The speech threshold segmentation and streaming use: the base threshold without a
    /// negative threshold, else min(negativeThreshold + negativeThresholdOffset, 1).
    float effectiveSpeechThreshold(float baseThreshold) const;

    /// Nothing when every field lies in its accepted range; otherwise the first offending
    /// field and its range ("maxSpeechDuration must be greater than 0 (got 0)"). NaN lies
    /// outside every range, and so does a finite duration too long to count in 64-bit
    /// samples (2^62 samples or more at 16 kHz).
    std::optional<std::string> validate() const;
    /// Throws std::invalid_argument with validate()'s message: no operation of the
    /// detector works with a configuration outside the accepted ranges.
    void requireValid() const;
};

}  // namespace sonvale
