/*
 * Checks linear interpolation between two sequence lengths. The coefficients are built once for a
 * fixed input and output length and then applied to inputs of that length, so the tests look at
 * both the stored indices and the blended values.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Sonvale/Shared/Signal/WeightInterpolation.hpp"

namespace {

using Coefficients = sonvale::WeightInterpolation::InterpolationCoefficients;

TEST(WeightInterpolation, DownsamplingAveragesNeighbours) {
    Coefficients coefficients(4, 2);
    // Output i matches the input position (i + 0.5) * 4 / 2 - 0.5, that is 0.5 and 2.5, halfway
    // between neighbours: (2 + 4) / 2 = 3 and (6 + 10) / 2 = 8.
    EXPECT_EQ(coefficients.interpolate(std::vector<float>{2, 4, 6, 10}), (std::vector<float>{3, 8}));
    EXPECT_EQ(coefficients.maxUpperIndex, 3u);
    EXPECT_EQ(coefficients.outputLength, 2u);
}

TEST(WeightInterpolation, UpsamplingBlendsAndClampsTheEnds) {
    Coefficients coefficients(2, 4);
    // The same rule gives the positions -0.25, 0.25, 0.75 and 1.25. The outer two are clamped to 0
    // and 1, so the ends repeat 4 and 8, and the upper index never passes the last input.
    EXPECT_EQ(coefficients.lowerIndices, (std::vector<std::size_t>{0, 0, 0, 1}));
    EXPECT_EQ(coefficients.upperIndices, (std::vector<std::size_t>{1, 1, 1, 1}));
    auto out = coefficients.interpolate(std::vector<float>{4, 8});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_FLOAT_EQ(out[0], 4);
    EXPECT_FLOAT_EQ(out[1], 0.75f * 4 + 0.25f * 8);
    EXPECT_FLOAT_EQ(out[2], 0.25f * 4 + 0.75f * 8);
    EXPECT_FLOAT_EQ(out[3], 8);
}

TEST(WeightInterpolation, SameLengthIsTheIdentity) {
    Coefficients coefficients(5, 5);
    std::vector<float> v = {1, -2, 3, 0.5f, 7};
    EXPECT_EQ(coefficients.interpolate(v), v);
}

TEST(WeightInterpolation, BrokenPreconditionsAreRefused) {
    EXPECT_THROW(Coefficients(0, 3), std::invalid_argument);
    EXPECT_THROW(Coefficients(3, 0), std::invalid_argument);
    Coefficients coefficients(4, 2);
    // Empty input gives empty output even though its length is not 4; a non-empty input of the
    // wrong length throws.
    EXPECT_TRUE(coefficients.interpolate(std::vector<float>{}).empty());
    EXPECT_THROW(coefficients.interpolate(std::vector<float>{1, 2, 3}), std::invalid_argument);
}

}  // namespace
