// Rotary position rows: tables for the cache's positions, the same rows computed beyond them.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "Sonvale/ASR/Qwen3/Qwen3RoPE.hpp"

namespace {

using sonvale::Qwen3RoPE;

// A row holds 128 values for 64 frequencies: entries j and j + 64 share frequency j, so entry 3
// must equal entry 67.
TEST(Qwen3RoPE, RowsFollowTheInverseFrequenciesAndRepeatTheirFirstHalf) {
    const Qwen3RoPE rope;
    ASSERT_EQ(rope.headDim(), 128);
    ASSERT_EQ(rope.invFreq().size(), 64u);
    EXPECT_EQ(rope.invFreq()[0], 1.0f);
    // Entry j is 1e6 to the power -2j/128, which for j = 63 gives about 1.24e-6. The tolerance is
    // absolute, so it has to be this small to mean anything at that size.
    EXPECT_NEAR(rope.invFreq()[63], 1.0 / std::pow(1e6, 126.0 / 128.0), 1e-12);

    const auto [cos0, sin0] = rope.compute(0);
    EXPECT_EQ(cos0, std::vector<float>(128, 1.0f));
    EXPECT_EQ(sin0, std::vector<float>(128, 0.0f));

    const auto [cos, sin] = rope.compute(300);
    for (int j = 0; j < 64; ++j) {
        SCOPED_TRACE(j);
        EXPECT_EQ(cos[j], cos[j + 64]);
        EXPECT_EQ(sin[j], sin[j + 64]);
        const double angle = double(rope.invFreq()[j]) * 300.0;
        EXPECT_NEAR(cos[j], std::cos(angle), 2e-4);
        EXPECT_NEAR(sin[j], std::sin(angle), 2e-4);
    }
}

TEST(Qwen3RoPE, RangesReadTheTablesOrComputeEveryRowAlike) {
    const Qwen3RoPE rope;
    const auto [allCos, allSin] = rope.computeRange(0, 512);
    ASSERT_EQ(allCos.size(), 512u * 128u);
    for (std::int64_t p : {0, 1, 255, 511}) {
        const auto [cos, sin] = rope.compute(p);
        EXPECT_TRUE(std::equal(cos.begin(), cos.end(), allCos.begin() + p * 128)) << p;
        EXPECT_TRUE(std::equal(sin.begin(), sin.end(), allSin.begin() + p * 128)) << p;
    }

    // Crossing the end of the tables computes all 20 rows; computed and table rows agree exactly.
    const auto [rangeCos, rangeSin] = rope.computeRange(500, 20);
    // Rows 500 to 511 lie in the tables, rows 512 to 519 past them.
    ASSERT_EQ(rangeCos.size(), 20u * 128u);
    for (std::int64_t i = 0; i < 20; ++i) {
        const auto [cos, sin] = rope.compute(500 + i);
        EXPECT_TRUE(std::equal(cos.begin(), cos.end(), rangeCos.begin() + i * 128)) << i;
        EXPECT_TRUE(std::equal(sin.begin(), sin.end(), rangeSin.begin() + i * 128)) << i;
    }
    EXPECT_TRUE(rope.computeRange(3, 0).first.empty());

    // No sine or cosine can be 7, so an entry that the first fill leaves unwritten shows up as a
    // mismatch.
    std::vector<float> cos(128, 7.0f), sin(128, 7.0f);
    for (std::int64_t p : {511, 512, 4000}) {
        rope.fill(p, cos.data(), sin.data());
        const auto expected = rope.computeRange(p, 1);
        EXPECT_EQ(cos, expected.first) << p;
        EXPECT_EQ(sin, expected.second) << p;
    }
    // The buffers still hold row 4000 here. Were positions past the tables clamped to one row, it
    // would equal row 512 and the loop above could still pass.
    EXPECT_NE(cos, rope.compute(512).first);
}

TEST(Qwen3RoPE, PositionsBeforeTheFirstAreRefused) {
    const Qwen3RoPE rope;
    std::vector<float> cos(128, 7.0f), sin(128, 7.0f);
    EXPECT_THROW(rope.fill(-1, cos.data(), sin.data()), std::out_of_range);
    // The position is checked before anything is written: the 7s survive the refusal.
    EXPECT_EQ(cos, std::vector<float>(128, 7.0f));
    EXPECT_THROW(rope.compute(-128), std::out_of_range);
    // This asks for positions -4 to 3; a range that is only partly negative is refused whole.
    EXPECT_THROW(rope.computeRange(-4, 8), std::out_of_range);
    EXPECT_THROW(rope.computeRange(0, -1), std::out_of_range);
    // A range whose end lies past the last position a 64-bit count can name.
    EXPECT_THROW(rope.computeRange(std::numeric_limits<std::int64_t>::max() - 2, 4), std::out_of_range);
}

}  // namespace
