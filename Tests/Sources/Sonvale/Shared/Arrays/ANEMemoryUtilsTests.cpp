#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "Platform/ML/ModelError.hpp"
#include "Sonvale/Shared/Arrays/ANEMemoryUtils.hpp"
#include "Sonvale/Shared/Arrays/MultiArrayANE.hpp"

namespace {

using ml::MultiArrayDataType;
using sonvale::ANEMemoryUtils;
using Case = ANEMemoryUtils::ANEMemoryError::Case;

TEST(ANEMemoryUtils, Constants) {
    EXPECT_EQ(ANEMemoryUtils::aneAlignment, 64);
    EXPECT_EQ(ANEMemoryUtils::aneTileSize, 16);
}

TEST(ANEMemoryUtils, OptimalStridesAndAllocationSizes) {
    struct Row {
        ml::Shape shape;
        MultiArrayDataType type;
        ml::Shape strides;
        std::size_t bytes;
    };
    const Row rows[] = {
        {{}, MultiArrayDataType::float32, {}, 64},
        {{5}, MultiArrayDataType::float32, {1}, 64},
        {{1, 3}, MultiArrayDataType::float32, {16, 1}, 64},
        {{4, 16}, MultiArrayDataType::float32, {16, 1}, 256},
        {{2, 3, 20}, MultiArrayDataType::float32, {96, 32, 1}, 768},
        {{1, 80, 15}, MultiArrayDataType::float16, {1280, 16, 1}, 2560},
        {{1, 1024, 1}, MultiArrayDataType::float32, {16384, 16, 1}, 65536},
        {{2, 1, 640}, MultiArrayDataType::float32, {640, 640, 1}, 5120},
        {{1, 240000}, MultiArrayDataType::float32, {240000, 1}, 960000},
        {{3}, MultiArrayDataType::float64, {1}, 64},
        {{2, 17}, MultiArrayDataType::float64, {32, 1}, 512},
        {{7}, MultiArrayDataType::int32, {1}, 64},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(ml::MultiArray::shapeText(row.shape));
        EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(row.shape), row.strides);
        EXPECT_EQ(ANEMemoryUtils::alignedAllocationSize(row.shape, row.type), row.bytes);
        auto array = ANEMemoryUtils::createAlignedArray(row.shape, row.type, true);
        EXPECT_EQ(array.shape(), row.shape);
        EXPECT_EQ(array.strides(), row.strides);
        EXPECT_EQ(array.dataType(), row.type);
        EXPECT_TRUE(sonvale::isANEAligned(array));
    }
}

TEST(ANEMemoryUtils, ElementSizes) {
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MultiArrayDataType::float16), 2);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MultiArrayDataType::float32), 4);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MultiArrayDataType::float64), 8);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MultiArrayDataType::int32), 4);
}

TEST(ANEMemoryUtils, ZeroClearClearsTheWholeAllocation) {
    auto array = ANEMemoryUtils::createAlignedArray({1, 1024, 1}, MultiArrayDataType::float32, true);
    const auto* bytes = static_cast<const unsigned char*>(array.dataPointer());
    for (std::size_t i = 0; i < 65536; ++i) ASSERT_EQ(bytes[i], 0) << i;
    // The single column: element k lies 16 floats after element k - 1.
    array.setValue(1, 3);
    EXPECT_EQ(array.data<float>()[16], 3.0f);
}

TEST(ANEMemoryUtils, AllocationFailures) {
    try {
        ANEMemoryUtils::createAlignedArray({std::int64_t{1} << 40, std::int64_t{1} << 20}, MultiArrayDataType::float32,
                                           false);
        FAIL() << "allocated 4 EiB";
    } catch (const ANEMemoryUtils::ANEMemoryError& error) {
        EXPECT_EQ(error.errorCase(), Case::allocationFailed);
        EXPECT_EQ(error, ANEMemoryUtils::ANEMemoryError(Case::allocationFailed));
    }
    // A shape the array type refuses is the platform's error, not an allocation failure.
    EXPECT_THROW(ANEMemoryUtils::createAlignedArray({2, -1}, MultiArrayDataType::float32, true), ml::ModelError);
}

// Shapes a model description may declare whose strides or padded rows do not fit in 64 bits:
// measured with wrapped strides they came to a few bytes (2^68 elements in 64 bytes), and
// every write into the array ran past its memory.
TEST(ANEMemoryUtils, ShapesWhoseStridesOverflowAreAllocationFailures) {
    constexpr std::int64_t big = std::int64_t{1} << 32;
    const ml::Shape shapes[] = {
        {2, big, big, 1},                                          // stride(0) = 16 x 2^64
        {1, 1, std::int64_t{1} << 60, std::int64_t{1} << 4},       // stride(0) = 2^64
        {1, std::numeric_limits<std::int64_t>::max() - 3},         // the padded row passes 2^63
        {std::numeric_limits<std::int64_t>::max(), 2},             // stride x d0 passes 2^64
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(ml::MultiArray::shapeText(shape));
        EXPECT_EQ(ANEMemoryUtils::alignedAllocationSize(shape, MultiArrayDataType::float32), std::nullopt);
        try {
            ANEMemoryUtils::createAlignedArray(shape, MultiArrayDataType::float32, false);
            FAIL() << "allocated an array of this shape";
        } catch (const ANEMemoryUtils::ANEMemoryError& error) {
            EXPECT_EQ(error.errorCase(), Case::allocationFailed);
        }
    }
    // An empty dimension needs no memory, however large the others are.
    EXPECT_EQ(ANEMemoryUtils::alignedAllocationSize({0, big, big, 1}, MultiArrayDataType::float32), 64u);
}

TEST(ANEMemoryUtils, ZeroCopyViewsShareTheSourceMemory) {
    auto source = ANEMemoryUtils::createAlignedArray({2, 256}, MultiArrayDataType::float32, true);
    for (int i = 0; i < 512; ++i) source.setValue(i, i);

    auto secondRow = ANEMemoryUtils::createZeroCopyView(source, 256, {256});
    EXPECT_EQ(secondRow.value(0), 256.0);
    EXPECT_EQ(secondRow.value(255), 511.0);
    EXPECT_EQ(secondRow.dataPointer(), source.data<float>() + 256);
    secondRow.setValue(0, -1);
    EXPECT_EQ(source.value(256), -1.0);

    auto withStrides = ANEMemoryUtils::createZeroCopyView(source, 0, {4}, ml::Shape{2});
    EXPECT_EQ(withStrides.toFloatVector(), (std::vector<float>{0, 2, 4, 6}));

    struct Refused {
        const char* what;
        std::int64_t offset;
        ml::Shape shape;
    };
    for (const auto& c : {Refused{"one element too far", 257, {256}}, Refused{"larger than the source", 0, {513}},
                          Refused{"negative offset", -1, {4}},
                          // 2 x 250 needs only 500 elements, but its padded rows reach 256 + 250.
                          Refused{"padded rows past the end", 12, {2, 250}},
                          // Counted in wrapping arithmetic these came out small and passed.
                          Refused{"an offset whose sum with the count wraps", std::numeric_limits<std::int64_t>::max() - 100, {256}},
                          Refused{"an element count that wraps to 0", 0, {std::int64_t{1} << 32, std::int64_t{1} << 32}}}) {
        SCOPED_TRACE(c.what);
        try {
            ANEMemoryUtils::createZeroCopyView(source, c.offset, c.shape);
            FAIL() << "view accepted";
        } catch (const ANEMemoryUtils::ANEMemoryError& error) {
            EXPECT_EQ(error.errorCase(), Case::invalidShape);
        }
    }
}

TEST(ANEMemoryUtils, ViewsOfHalfFloatsStepTwoBytes) {
    auto source = ANEMemoryUtils::createAlignedArray({32}, MultiArrayDataType::float16, true);
    auto view = ANEMemoryUtils::createZeroCopyView(source, 16, {16});
    EXPECT_EQ(static_cast<char*>(view.dataPointer()) - static_cast<char*>(source.dataPointer()), 32);
    EXPECT_EQ(view.dataType(), MultiArrayDataType::float16);
}

TEST(MultiArrayANE, AlignmentOfViews) {
    auto source = ANEMemoryUtils::createAlignedArray({64}, MultiArrayDataType::float32, true);
    EXPECT_TRUE(sonvale::isANEAligned(source));
    EXPECT_TRUE(sonvale::isANEAligned(ANEMemoryUtils::createZeroCopyView(source, 16, {16})));
    EXPECT_FALSE(sonvale::isANEAligned(ANEMemoryUtils::createZeroCopyView(source, 1, {16})));
    EXPECT_NO_THROW(sonvale::prefetchForANE(source));
    EXPECT_NO_THROW(sonvale::prefetchToNeuralEngine(source));
    EXPECT_NO_THROW(sonvale::prefetchToNeuralEngine(ml::MultiArray({0}, MultiArrayDataType::float32)));
}

}  // namespace
