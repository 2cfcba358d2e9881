/*
 * Checks the in-place audio filters against results obtained another way: closed formulas for the
 * rumble and smoothing filters, a second implementation for the shelf, and the single filters run
 * one after another for the whole chain. The filters overwrite the vector they are given, so tests
 * that need the input again copy it first. Equality is exact where the same float steps should
 * run, and within a tolerance where the reference works in double.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Sonvale/Shared/Signal/AudioPostProcessor.hpp"

namespace {

using sonvale::AudioPostProcessor;

// Puts energy on both sides of the 6000 Hz shelf corner: at 24000 samples per second, 0.03 radians
// per sample is about 115 Hz and 2.1 is about 8021 Hz. The constant 0.2 gives the rumble filter an
// offset to remove.
std::vector<float> testSignal(std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = 0.5f * std::sin(0.03f * static_cast<float>(i)) + 0.3f * std::sin(2.1f * static_cast<float>(i)) + 0.2f;
    }
    return x;
}

// The high shelf written out in double precision from its textbook form.
std::vector<float> referenceShelf(std::vector<float> x, double w0, double db) {
    // Dividing by 40 rather than 20 makes this the square root of the linear gain. For -6 dB it is
    // about 0.708, and its square, about 0.501, is the gain well above the corner.
    const double a = std::pow(10.0, db / 40.0);
    const double c = std::cos(w0), s = std::sin(w0);
    const double beta = 2.0 * std::sqrt(a) * (s / 1.414);
    // The other coefficients are divided by this value, so the recursion below needs no scaling of
    // its own output.
    const double a0 = (a + 1) - (a - 1) * c + beta;
    const double b0 = a * ((a + 1) + (a - 1) * c + beta) / a0;
    const double b1 = -2 * a * ((a - 1) + (a + 1) * c) / a0;
    const double b2 = a * ((a + 1) + (a - 1) * c - beta) / a0;
    const double a1 = 2 * ((a - 1) - (a + 1) * c) / a0;
    const double a2 = ((a + 1) - (a - 1) * c - beta) / a0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;  // direct form I: same filter, another way
    for (auto& sample : x) {
        const double in = sample;
        const double y = b0 * in + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        // The older value must be moved before the newer one is overwritten, or both delays would
        // hold the same sample.
        x2 = x1;
        x1 = in;
        y2 = y1;
        y1 = y;
        sample = static_cast<float>(y);
    }
    return x;
}

// The size check comes first so that the indexing stays in range. A failed ASSERT returns from
// this helper alone; the calling test goes on.
void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) ASSERT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
}

TEST(AudioPostProcessor, RemoveRumbleStartsFromZeroOutput) {
    std::vector<float> ones = {1, 1, 1};
    AudioPostProcessor::removeRumble(ones, 24000, 80);
    // The first sample passes unchanged, but the output remembered behind it is zero. Had it been
    // seeded with 1, the second value would be alpha instead of 0.
    EXPECT_EQ(ones, (std::vector<float>{1, 0, 0}));

    std::vector<float> single = {0.7f};
    AudioPostProcessor::removeRumble(single, 24000, 80);
    EXPECT_EQ(single, std::vector<float>{0.7f});

    // A step: the first output after it is alpha times the jump, then it decays by alpha.
    std::vector<float> step = {0, 1, 1};
    AudioPostProcessor::removeRumble(step, 24000, 80);
    // With an 80 Hz cutoff alpha is about 0.979, so the step comes out as 0, 0.979, 0.959.
    const float rc = 1.0f / (6.2831855f * 80.0f), dt = 1.0f / 24000.0f, alpha = rc / (dt + rc);
    EXPECT_FLOAT_EQ(step[1], alpha);
    EXPECT_FLOAT_EQ(step[2], alpha * alpha);
}

TEST(AudioPostProcessor, SmoothingKeepsTheFirstSampleAndFollowsTheInput) {
    std::vector<float> x = {2, 0, 0, 0};
    AudioPostProcessor::smoothHighFrequencies(x, 24000, 10000);
    // Here alpha is the share taken from the new input, about 0.724. The leading 2 therefore
    // shrinks by a factor of 0.276 per sample: about 0.553 at index 1 and 0.042 at index 3.
    const float rc = 1.0f / (6.2831855f * 10000.0f), dt = 1.0f / 24000.0f, alpha = dt / (dt + rc);
    EXPECT_EQ(x[0], 2.0f);
    EXPECT_FLOAT_EQ(x[1], 2 * (1 - alpha));
    EXPECT_FLOAT_EQ(x[3], 2 * (1 - alpha) * (1 - alpha) * (1 - alpha));

    std::vector<float> one = {5};
    AudioPostProcessor::smoothHighFrequencies(one, 24000, 10000);
    EXPECT_EQ(one[0], 5.0f);
}

TEST(AudioPostProcessor, DeEssMatchesTheShelfComputedAnotherWay) {
    auto x = testSignal(2000);
    // The reference takes the corner in radians per sample: 6000 Hz at 24000 samples per second is
    // a quarter turn, pi/2.
    auto expected = referenceShelf(x, 2 * M_PI * 6000.0 / 24000.0, -6.0);
    AudioPostProcessor::deEss(x, 24000, 6000, -6);
    expectNear(x, expected, 2e-5f);

    // Two samples are fewer than the filter works on, so they must come back untouched.
    std::vector<float> tooShort = {1, 2};
    AudioPostProcessor::deEss(tooShort, 24000, 6000, -6);
    EXPECT_EQ(tooShort, (std::vector<float>{1, 2}));
}

TEST(AudioPostProcessor, TtsChainAppliesTheShelfOnlyForACut) {
    const auto input = testSignal(3000);
    auto rumbleOnly = input;
    AudioPostProcessor::removeRumble(rumbleOnly, 24000, 80);
    // Zero and a positive amount both leave the shelf out. Exact equality shows that nothing but
    // the rumble filter ran.
    for (float amount : {0.0f, 3.0f}) {
        auto x = input;
        AudioPostProcessor::applyTtsPostProcessing(x, 24000, amount, false);
        EXPECT_EQ(x, rumbleOnly);
    }

    auto withSmoothing = rumbleOnly;
    AudioPostProcessor::smoothHighFrequencies(withSmoothing, 24000, 10000);
    auto x = input;
    AudioPostProcessor::applyTtsPostProcessing(x, 24000, 0, true);
    EXPECT_EQ(x, withSmoothing);

    auto cut = input;
    AudioPostProcessor::applyTtsPostProcessing(cut, 24000, -3, false);
    // 37699.11 is 2 * pi * 6000, the same corner as in the deEss test. The reference starts from
    // the rumble-filtered signal because the chain applies the shelf after that step.
    expectNear(cut, referenceShelf(rumbleOnly, 37699.11 / 24000.0, -3.0), 2e-5f);
}

}  // namespace
