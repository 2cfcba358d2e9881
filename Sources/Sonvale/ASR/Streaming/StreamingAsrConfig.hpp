#pragma once
// How the streaming recogniser cuts incoming audio into overlapping windows (left context,
// centre chunk, right context) and when a window's text counts as confirmed. All durations
// are seconds of 16 kHz audio.

#include <cstdint>

#include "Sonvale/ASR/Core/ASRConfig.hpp"

namespace sonvale {

struct StreamingAsrConfig {
    double chunkSeconds = 15.0;
    /// Carried for callers; no windowing or confirmation decision reads it.
    double hypothesisChunkSeconds = 2.0;
    double leftContextSeconds = 10.0;
    double rightContextSeconds = 2.0;
    /// Audio received in total, in seconds, before any window may be confirmed.
    double minContextForConfirmation = 10.0;
    /// Lowest window confidence that confirms.
    double confirmationThreshold = 0.85;

    StreamingAsrConfig() = default;
    StreamingAsrConfig(double chunkSeconds, double hypothesisChunkSeconds, double leftContextSeconds,
                       double rightContextSeconds, double minContextForConfirmation, double confirmationThreshold);
    /// Chunk d, hypothesis chunk min(d / 2, 1), contexts 10 and 2, minimum context 10; note
    /// the threshold comes first here and second in custom().
    StreamingAsrConfig(double confirmationThreshold, double chunkDuration);

    /// 15 / 2 / 10 / 2 / 10 / 0.85.
    static StreamingAsrConfig defaultConfig();
    /// 11 / 1 / 2 / 2 / 10 / 0.80.
    static StreamingAsrConfig streaming();
    static StreamingAsrConfig custom(double chunkDuration, double confirmationThreshold);

    /// Seconds x 16000, truncated toward zero. A value whose product is not finite or not
    /// below 2^61 in size (so that a window's sums of counts fit 64 bits) is refused with
    /// StreamingAsrError.invalidConfiguration.
    std::int64_t chunkSamples() const;
    std::int64_t leftContextSamples() const;
    std::int64_t rightContextSamples() const;

    /// The batch recogniser's configuration: ASRConfig's defaults, whatever the fields say.
    ASRConfig asrConfig() const;

    static constexpr int sampleRate = 16000;

    bool operator==(const StreamingAsrConfig&) const = default;
};

}  // namespace sonvale
