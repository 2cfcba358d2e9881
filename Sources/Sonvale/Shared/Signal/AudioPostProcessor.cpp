/*
 * Filters a block of samples in place, each call starting from fresh state, so nothing carries
 * over from one span to the next. applyTtsPostProcessing chains the first-order high-pass, an
 * optional high shelf and an optional first-order low-pass; the shelf only computes coefficients
 * and leaves the recursion to biquad. silenceNonFinite is not part of that chain, so a caller that
 * needs it runs it before the filters.
 */
#include "Sonvale/Shared/Signal/AudioPostProcessor.hpp"

#include <cmath>

namespace sonvale {

namespace {

constexpr float twoPi = 6.2831855f;

// Transposed direct form II high shelf; w0 is the cutoff in radians per sample.
void highShelf(std::span<float> x, float w0, float reductionDb) {
    if (x.size() < 3) return;
    // The square root of the shelf's linear gain: low frequencies pass at gain 1 and the top of
    // the band at a * a. For -6 dB, a is about 0.708 and the top gain about 0.5.
    const float a = exp10f(reductionDb / 40.0f);
    float s = 0;
    float c = 0;
    sincosf(w0, &s, &c);
    const float beta = 2.0f * std::sqrt(a) * (s / 1.414f);

    const float b0 = a * ((a + 1) + (a - 1) * c + beta);
    const float b1 = -2.0f * a * ((a - 1) + (a + 1) * c);
    const float b2 = a * ((a + 1) + (a - 1) * c - beta);
    const float a0 = (a + 1) - (a - 1) * c + beta;
    const float a1 = 2.0f * ((a - 1) - (a + 1) * c);
    const float a2 = (a + 1) - (a - 1) * c - beta;
    // biquad assumes a leading denominator coefficient of 1, hence the division by a0.
    AudioPostProcessor::biquad(x, b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0);
}

}  // namespace

std::size_t AudioPostProcessor::silenceNonFinite(std::span<float> samples) {
    std::size_t count = 0;
    for (float& sample : samples) {
        if (std::isfinite(sample)) continue;
        sample = 0.0f;
        ++count;
    }
    return count;
}

void AudioPostProcessor::biquad(std::span<float> x, float b0, float b1, float b2, float a1, float a2) {
    float s1 = 0;
    float s2 = 0;
    for (float& sample : x) {
        const float in = sample;
        const float y = b0 * in + s1;
        // s1 takes the s2 of the previous sample, so it must be updated before s2 is.
        s1 = b1 * in - a1 * y + s2;
        s2 = b2 * in - a2 * y;
        sample = y;
    }
}

void AudioPostProcessor::removeRumble(std::span<float> x, float sampleRate, float cutoffHz) {
    if (x.size() < 2) return;
    const float rc = 1.0f / (twoPi * cutoffHz);
    const float dt = 1.0f / sampleRate;
    const float alpha = rc / (dt + rc);
    float yPrev = 0;
    float xPrev = x[0];
    for (std::size_t i = 1; i < x.size(); ++i) {
        const float y = alpha * (yPrev + x[i] - xPrev);
        // The input is saved before its slot is overwritten, since the next step needs the
        // unfiltered difference. A constant 0.5 therefore comes out as 0.5, 0, 0.
        xPrev = x[i];
        x[i] = y;
        yPrev = y;
    }
}

void AudioPostProcessor::smoothHighFrequencies(std::span<float> x, float sampleRate, float cutoffHz) {
    if (x.size() < 2) return;
    const float rc = 1.0f / (twoPi * cutoffHz);
    const float dt = 1.0f / sampleRate;
    const float alpha = dt / (dt + rc);
    float y = x[0];
    for (std::size_t i = 1; i < x.size(); ++i) {
        // The two weights add up to 1, so a constant signal passes unchanged.
        y = (1 - alpha) * y + alpha * x[i];
        x[i] = y;
    }
}

void AudioPostProcessor::deEss(std::span<float> x, float sampleRate, float cutoffHz, float reductionDb) {
    highShelf(x, twoPi * cutoffHz / sampleRate, reductionDb);
}

void AudioPostProcessor::applyTtsPostProcessing(std::span<float> x, float sampleRate, float deEssAmount,
                                                bool smoothing) {
    removeRumble(x, sampleRate, 80.0f);
    // The shelf position is in radians per sample: 37699.11 is 2 pi times 6000 Hz. An amount of 0
    // or above skips the shelf.
    if (deEssAmount < 0) highShelf(x, 37699.11f / sampleRate, deEssAmount);
    if (smoothing) smoothHighFrequencies(x, sampleRate, 10000.0f);
}

}  // namespace sonvale
