#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Platform/DSP/HalfFloat.hpp"

namespace {

TEST(HalfFloat, KnownBitPatterns) {
    struct Case {
        float value;
        std::uint16_t bits;
    };
    for (const auto& c : {Case{0.0f, 0x0000}, Case{-0.0f, 0x8000}, Case{1.0f, 0x3C00}, Case{-2.0f, 0xC000},
                          Case{65504.0f, 0x7BFF}, Case{0.5f, 0x3800},
                          Case{5.9604645e-08f, 0x0001},  // smallest subnormal
                          Case{1e6f, 0x7C00}, Case{-std::numeric_limits<float>::infinity(), 0xFC00}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(dsp::floatToHalf(c.value), c.bits);
    }
    EXPECT_EQ(dsp::halfToFloat(0x3555), 0.333251953125f);
    EXPECT_TRUE(std::isnan(dsp::halfToFloat(dsp::floatToHalf(std::nanf("")))));
}

TEST(HalfFloat, RoundsToNearestEven) {
    // 1 + 2^-11 lies halfway between 1 and the next half (1 + 2^-10): ties go to even.
    EXPECT_EQ(dsp::floatToHalf(1.0f + std::ldexp(1.0f, -11)), 0x3C00);
    EXPECT_EQ(dsp::floatToHalf(1.0f + 3 * std::ldexp(1.0f, -11)), 0x3C02);
}

TEST(HalfFloat, ArrayConversionRoundTrips) {
    std::vector<float> values = {0.25f, -1.5f, 1024.0f, 3.140625f};
    std::vector<std::uint16_t> halves(values.size());
    std::vector<float> back(values.size());
    dsp::convertFloatToHalf(values.data(), halves.data(), values.size());
    dsp::convertHalfToFloat(halves.data(), back.data(), values.size());
    EXPECT_EQ(back, values);
}

}  // namespace
