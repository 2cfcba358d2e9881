#include "Platform/Numeric/WholeNumbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// The range's two ends are where a hand-written check goes wrong: 2^63 itself does not fit
// (converting it is undefined), -2^63 does, and so does anything that truncates into the range.
TEST(WholeNumbers, TruncationFitsTheSignedRangeExactly) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        bool fits;
    } cases[] = {
        {0.0, true},
        {-0.0, true},
        {1.9, true},
        {-1.9, true},
        {0x1p63, false},
        {std::nextafter(0x1p63, 0.0), true},
        {-0x1p63, true},
        {std::nextafter(-0x1p63, -inf), false},
        {1e300, false},
        {-1e300, false},
        {inf, false},
        {-inf, false},
        {std::numeric_limits<double>::quiet_NaN(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(numeric::truncatesToInt64(c.value), c.fits) << c.value;
        if (c.fits) EXPECT_EQ(static_cast<std::int64_t>(c.value), static_cast<std::int64_t>(std::trunc(c.value)));
    }
    EXPECT_EQ(static_cast<std::int64_t>(-0x1p63), std::numeric_limits<std::int64_t>::min());
}

// Sums and products stop at the end of the range they pass, whichever side it is on; inside
// the range they are exact.
TEST(WholeNumbers, SaturatingArithmeticStopsAtTheRangesEnds) {
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    const struct {
        std::int64_t a, b, sum, product;
    } cases[] = {
        {2, 3, 5, 6},
        {-2, 3, 1, -6},
        {most, 0, most, 0},
        {most, 1, most, most},
        {most, -1, most - 1, -most},
        {least, -1, least, most},
        {least, 1, least + 1, least},
        {most, most, most, most},
        {least, least, least, most},
        {most, least, -1, least},
        {0x100000000, 0x100000000, 0x200000000, most},
        {-0x100000000, 0x100000000, 0, least},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(numeric::saturatingAdd(c.a, c.b), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(numeric::saturatingAdd(c.b, c.a), c.sum) << c.b << " + " << c.a;
        EXPECT_EQ(numeric::saturatingMultiply(c.a, c.b), c.product) << c.a << " * " << c.b;
        EXPECT_EQ(numeric::saturatingMultiply(c.b, c.a), c.product) << c.b << " * " << c.a;
    }
}

}  // namespace
