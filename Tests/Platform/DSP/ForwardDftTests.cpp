// The forward transform against a direct double-precision DFT.

#include "Platform/DSP/ForwardDft.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace dsp {
namespace {

TEST(ForwardDft, ComplexRealAndPowerAgreeWithDirectDft) {
    constexpr double pi = 3.14159265358979323846;
    // Covers two powers of two and 400 = 16 * 25, which also needs factors of 5.
    for (std::size_t n : {8u, 400u, 512u}) {
        SCOPED_TRACE(n);
        // Seeding with the length gives the same input on every run.
        std::mt19937 rng(static_cast<unsigned>(n));
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        std::vector<float> re(n), im(n), zero(n, 0.0f);
        for (std::size_t i = 0; i < n; ++i) {
            re[i] = dist(rng);
            im[i] = dist(rng);
        }
        ForwardDft dft(n);
        // Real input makes the upper bins mirror the lower ones, so n / 2 + 1 suffice: 5 for a
        // length of 8.
        ASSERT_EQ(dft.bins(), n / 2 + 1);
        std::vector<float> outRe(n), outIm(n), realRe(dft.bins()), realIm(dft.bins()), power(dft.bins());
        dft.complexForward(re.data(), im.data(), outRe.data(), outIm.data());
        dft.realForward(re.data(), realRe.data(), realIm.data());
        dft.powerSpectrum(re.data(), power.data());
        for (std::size_t k = 0; k < n; ++k) {
            double cr = 0, ci = 0, rr = 0, ri = 0;
            for (std::size_t t = 0; t < n; ++t) {
                // Reducing k * t modulo n keeps the angle within one turn, so large products cost
                // no precision.
                const double a = -2.0 * pi * static_cast<double>(k * t % n) / static_cast<double>(n);
                // The product (re + i im)(cos a + i sin a), split into its parts.
                cr += re[t] * std::cos(a) - im[t] * std::sin(a);
                ci += re[t] * std::sin(a) + im[t] * std::cos(a);
                rr += re[t] * std::cos(a);
                ri += re[t] * std::sin(a);
            }
            // Rounding errors grow with the length, so the allowance does too: 0.002 for 400.
            const double tolerance = 1e-4 * std::sqrt(static_cast<double>(n));
            ASSERT_NEAR(outRe[k], cr, tolerance) << k;
            ASSERT_NEAR(outIm[k], ci, tolerance) << k;
            if (k < dft.bins()) {
                ASSERT_NEAR(realRe[k], rr, tolerance) << k;
                ASSERT_NEAR(realIm[k], ri, tolerance) << k;
                // Power can be large, so its tolerance is relative, with the 1 as a floor near
                // zero.
                ASSERT_NEAR(power[k], rr * rr + ri * ri, 1e-4 * (1.0 + rr * rr + ri * ri)) << k;
            }
        }
    }
}

TEST(ForwardDft, RefusesLengthsWithoutARealTransform) {
    // Zero, one and an odd length are refused in the constructor.
    for (std::size_t n : {0u, 1u, 7u}) EXPECT_THROW(ForwardDft{n}, std::invalid_argument) << n;
}

}  // namespace
}  // namespace dsp
