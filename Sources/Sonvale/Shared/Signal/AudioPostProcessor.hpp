#pragma once
// In-place filters for synthesised speech. Sample rates and cutoffs are in Hz.

#include <cstddef>
#include <span>

namespace sonvale {

struct AudioPostProcessor {
    /// NaN and infinite samples become silence; returns how many there were. A model can answer
    /// either, and each spoils far more than its own sample: an infinity as the peak scales the
    /// whole text to nothing, and a recursive filter carries a NaN into every later sample.
    static std::size_t silenceNonFinite(std::span<float> samples);
    /// First-order high-pass. The first sample keeps its value; the recursion starts from
    /// an output of 0.
    static void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz);
    /// First-order low-pass. The first sample keeps its value.
    static void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz);
    /// High shelf of reductionDb (negative cuts) above cutoffHz, quality factor 1.414 / 2.
    static void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb);
    /// The synthesiser chain: an 80 Hz high-pass; a 6 kHz shelf of deEssAmount dB when it is
    /// negative; a 10 kHz low-pass when smoothing is on.
    /// One second-order section (a0 = 1) in place, transposed direct form II, both delays
    /// starting at 0.
    static void biquad(std::span<float> samples, float b0, float b1, float b2, float a1, float a2);
    static void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing);
};

}  // namespace sonvale
