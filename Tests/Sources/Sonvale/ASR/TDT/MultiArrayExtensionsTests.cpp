// The small multi-array helpers of the decoder: copying by logical index and shape texts.

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "Sonvale/ASR/TDT/MultiArrayExtensions.hpp"

namespace {

TEST(MultiArrayExtensions, CopyDataFillsTheDestinationByLogicalIndex) {
    // A padded destination ([1, 3, 1] with a row stride of 16) and a plain source.
    ml::MultiArray source({3}, ml::MultiArrayDataType::float32);
    for (int index = 0; index < 3; ++index) source.setValue(index, index + 1);
    std::vector<float> memory(64, -1.0f);
    ml::MultiArray padded(memory.data(), {1, 3, 1}, ml::MultiArrayDataType::float32, {48, 16, 1});
    sonvale::copyData(padded, source);
    EXPECT_EQ(padded.toFloatVector(), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(memory[1], -1.0f);  // padding untouched

    // A longer source: only the destination's count is copied; a shorter one is refused.
    ml::MultiArray two({2}, ml::MultiArrayDataType::int32);
    sonvale::copyData(two, source);
    EXPECT_EQ(two.toFloatVector(), (std::vector<float>{1, 2}));
    EXPECT_THROW(sonvale::copyData(source, two), std::out_of_range);
}

TEST(MultiArrayExtensions, ShapeStringJoinsTheSizesWithX) {
    EXPECT_EQ(sonvale::shapeString(ml::MultiArray({1, 640, 1}, ml::MultiArrayDataType::float32)), "1x640x1");
    EXPECT_EQ(sonvale::shapeString(ml::MultiArray({5}, ml::MultiArrayDataType::float32)), "5");
}

}  // namespace
