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

}  // namespace
