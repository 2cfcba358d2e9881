/*
 * Checks vector normalisation, log-sum-exp and the matrix-vector product, mainly at their edges:
 * empty input, zeros, infinities and values whose squares or exponentials leave the float range.
 * Finite results that involve rounding are compared with a tolerance, while infinities and small
 * exact sums are compared for equality.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Sonvale/Shared/Signal/VDSPOperations.hpp"

namespace {

using sonvale::VDSPOperations;
constexpr float infinity = std::numeric_limits<float>::infinity();

TEST(VDSPOperations, L2Normalize) {
    auto unit = VDSPOperations::l2Normalize(std::vector<float>{3, 4});
    EXPECT_FLOAT_EQ(unit[0], 0.6f);
    EXPECT_FLOAT_EQ(unit[1], 0.8f);
    // A zero vector has no direction and comes back unchanged; dividing by its norm would give
    // NaN.
    EXPECT_EQ(VDSPOperations::l2Normalize(std::vector<float>{0, 0}), (std::vector<float>{0, 0}));
    EXPECT_TRUE(VDSPOperations::l2Normalize(std::vector<float>{}).empty());
    // Finite values whose sum of squares is past the float range keep their direction
    // (they used to come out all zero).
    auto large = VDSPOperations::l2Normalize(std::vector<float>{3e20f, 4e20f});
    // The square of 3e20 is 9e40, past the float maximum of about 3.4e38, so summing the squares
    // in plain float would give an infinite norm.
    EXPECT_FLOAT_EQ(large[0], 0.6f);
    EXPECT_FLOAT_EQ(large[1], 0.8f);
    // Here the norm itself, the square root of 2 times the largest float, does not fit in a float
    // either.
    auto largest = VDSPOperations::l2Normalize(std::vector<float>{std::numeric_limits<float>::max(), 0,
                                                                  -std::numeric_limits<float>::max()});
    EXPECT_FLOAT_EQ(largest[0], std::sqrt(0.5f));
    EXPECT_FLOAT_EQ(largest[2], -std::sqrt(0.5f));
}

TEST(VDSPOperations, LogSumExp) {
    struct Case {
        const char* what;
        std::vector<float> values;
        float expected;
    };
    // Two equal values v give v + log(2), so 1000 twice is about 1000.693 although exp(1000)
    // overflows. An empty sum is zero, and its logarithm is minus infinity.
    const Case cases[] = {
        {"two zeros", {0, 0}, std::log(2.0f)},
        {"empty", {}, -infinity},
        {"large values do not overflow", {1000, 1000}, 1000 + std::log(2.0f)},
        {"minus infinity terms add nothing", {-infinity, 0}, 0},
        // Used to give NaN (inf - inf around an infinite maximum).
        {"only minus infinities", {-infinity, -infinity}, -infinity},
        {"a plus infinity", {1, infinity}, infinity},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        float result = VDSPOperations::logSumExp(c.values);
        // Infinities are compared for equality because the difference of two equal ones is NaN,
        // which no tolerance can judge.
        if (std::isinf(c.expected)) {
            EXPECT_EQ(result, c.expected);
        } else {
            EXPECT_NEAR(result, c.expected, 1e-5f);
        }
    }
}

TEST(VDSPOperations, MatrixVectorMultiply) {
    // The rows give 1 + 2 + 6 = 9 and -1 + 0.5 + 4 = 3.5, both exact in float.
    std::vector<std::vector<float>> matrix = {{1, 2, 3}, {-1, 0.5f, 2}};
    EXPECT_EQ(VDSPOperations::matrixVectorMultiply(matrix, std::vector<float>{1, 1, 2}),
              (std::vector<float>{9, 3.5f}));
    EXPECT_TRUE(VDSPOperations::matrixVectorMultiply({}, std::vector<float>{1, 2}).empty());
    // The result has one entry per row: no rows give an empty result, and three rows without
    // columns give three empty sums of zero.
    EXPECT_EQ(VDSPOperations::matrixVectorMultiply({{}, {}, {}}, std::vector<float>{}), std::vector<float>(3, 0.0f));
    // The second row is shorter than the vector, and that has to throw rather than read past its
    // end.
    EXPECT_THROW(VDSPOperations::matrixVectorMultiply({{1, 2}, {3}}, std::vector<float>{1, 1}), std::invalid_argument);
}

}  // namespace
