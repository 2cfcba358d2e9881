/*
 * Checks conversion between 32-bit floats and 16-bit halves, first one value at a time against
 * known bits and rounding rules, then for whole arrays. The single-value functions, once pinned
 * down, serve as the reference for the array forms and for roundThroughHalf, which converts to
 * half and back in place.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "Platform/DSP/HalfFloat.hpp"

namespace {

TEST(HalfFloat, KnownBitPatterns) {
    struct Case {
        float value;
        std::uint16_t bits;
    };
    // 65504 is the largest finite half, so 1e6 becomes infinity. Zero keeps its sign.
    for (const auto& c : {Case{0.0f, 0x0000}, Case{-0.0f, 0x8000}, Case{1.0f, 0x3C00}, Case{-2.0f, 0xC000},
                          Case{65504.0f, 0x7BFF}, Case{0.5f, 0x3800},
                          Case{5.9604645e-08f, 0x0001},  // smallest subnormal
                          Case{1e6f, 0x7C00}, Case{-std::numeric_limits<float>::infinity(), 0xFC00}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(dsp::floatToHalf(c.value), c.bits);
    }
    // Exponent bits 13 give 2^-2 and the fraction is 341 / 1024, so the value is 1.3330078125 / 4.
    EXPECT_EQ(dsp::halfToFloat(0x3555), 0.333251953125f);
    EXPECT_TRUE(std::isnan(dsp::halfToFloat(dsp::floatToHalf(std::nanf("")))));
}

TEST(HalfFloat, RoundsToNearestEven) {
    // 1 + 2^-11 lies halfway between 1 and the next half (1 + 2^-10): ties go to even.
    EXPECT_EQ(dsp::floatToHalf(1.0f + std::ldexp(1.0f, -11)), 0x3C00);
    // Halfway between 0x3C01 and 0x3C02, where the even neighbour is the upper one. Together the
    // two ties rule out always rounding down or always up.
    EXPECT_EQ(dsp::floatToHalf(1.0f + 3 * std::ldexp(1.0f, -11)), 0x3C02);
}

TEST(HalfFloat, ArrayConversionRoundTrips) {
    // Each of these fits a half exactly, so the round trip may be compared for equality.
    std::vector<float> values = {0.25f, -1.5f, 1024.0f, 3.140625f};
    std::vector<std::uint16_t> halves(values.size());
    std::vector<float> back(values.size());
    dsp::convertFloatToHalf(values.data(), halves.data(), values.size());
    dsp::convertHalfToFloat(halves.data(), back.data(), values.size());
    EXPECT_EQ(back, values);
}

// The array forms (the processor's conversion instructions where it has them, eight at a time)
// give exactly what the single-value forms give: every half, the floats at and around every
// midpoint between two halves (where rounding decides), subnormals, overflow, infinities and NaN,
// in lengths that leave a tail.
TEST(HalfFloat, ArrayFormsAgreeWithTheSingleValueForms) {
    std::vector<std::uint16_t> everyHalf(65536);
    for (std::size_t bits = 0; bits < everyHalf.size(); ++bits) everyHalf[bits] = static_cast<std::uint16_t>(bits);
    std::vector<float> widened(everyHalf.size());
    dsp::convertHalfToFloat(everyHalf.data(), widened.data(), everyHalf.size());

    std::vector<float> floats;
    for (std::size_t bits = 0; bits + 1 < everyHalf.size(); ++bits) {
        const float value = dsp::halfToFloat(everyHalf[bits]);
        if (std::isnan(value)) {
            EXPECT_TRUE(std::isnan(widened[bits])) << bits;
            continue;
        }
        // Comparing bytes also tells -0 from 0, which == would not.
        EXPECT_EQ(std::memcmp(&widened[bits], &value, sizeof value), 0) << bits;
        floats.push_back(value);
        const float next = dsp::halfToFloat(everyHalf[bits + 1]);
        // Consecutive patterns of one sign are neighbouring halves, so their middle is an exact
        // tie: 0x3C00 and 0x3C01 give 1 + 2^-11. The floats just beside it must round to opposite
        // sides.
        if (std::isfinite(value) && std::isfinite(next) && (bits & 0x7FFF) != 0x7BFF) {
            const float middle = value + (next - value) / 2;
            floats.insert(floats.end(), {middle, std::nextafter(middle, value), std::nextafter(middle, next)});
        }
    }
    // The fixed seed repeats the same arbitrary bit patterns on each run.
    std::mt19937 random(11);
    std::uniform_int_distribution<std::uint32_t> anyBits;
    for (int i = 0; i < 100000; ++i) {
        const std::uint32_t bits = anyBits(random);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        floats.push_back(value);
    }
    // 65520 is the tie between 65504 and the overflow to infinity, and 65519.996 lies just below
    // it. These eight values fill the first group of eight.
    floats.insert(floats.begin(), {65520.0f, 65519.996f, 1e-30f, -1e-30f, std::numeric_limits<float>::denorm_min(),
                                 std::numeric_limits<float>::max(), std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN()});
    // Rounds the size down to a multiple of eight and adds 5: 17 would become 21, padded with
    // zeros, and 23 would also become 21, cut short.
    floats.resize(floats.size() / 8 * 8 + 5);  // a tail after the last full eight

    std::vector<std::uint16_t> halves(floats.size());
    dsp::convertFloatToHalf(floats.data(), halves.data(), floats.size());
    std::vector<float> rounded = floats;
    dsp::roundThroughHalf(rounded.data(), rounded.size());
    for (std::size_t i = 0; i < floats.size(); ++i) {
        const std::uint16_t expected = dsp::floatToHalf(floats[i]);
        // NaN need only stay NaN; its remaining bits are not compared.
        if (std::isnan(floats[i])) {
            EXPECT_TRUE(std::isnan(dsp::halfToFloat(halves[i])) && std::isnan(rounded[i])) << floats[i];
            continue;
        }
        ASSERT_EQ(halves[i], expected) << "float " << floats[i] << " at " << i;
        const float back = dsp::halfToFloat(expected);
        ASSERT_EQ(std::memcmp(&rounded[i], &back, sizeof back), 0) << "float " << floats[i] << " at " << i;
    }
}

}  // namespace
