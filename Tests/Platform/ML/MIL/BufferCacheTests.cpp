// The blocks a prediction's values live in are kept for the next prediction: the same
// memory comes back for the same size, a reused block never shows its previous values where
// a zero-filled or copied tensor is asked for, and what is kept stays within its bounds.

#include "Platform/ML/MIL/BufferCache.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Platform/ML/MIL/Tensor.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace ml::mil {
namespace {

constexpr std::size_t keptSize = std::size_t{1} << 20;

class BufferCacheTest : public testing::Test {
protected:
    void SetUp() override { BufferCache::clear(); }
    void TearDown() override { BufferCache::clear(); }
};

TEST_F(BufferCacheTest, ABlockHandedBackServesTheNextRequestOfItsSizeOnly) {
    void* first = BufferCache::take(keptSize);
    BufferCache::give(first, keptSize);
    EXPECT_EQ(BufferCache::keptBytes(), keptSize);

    void* other = BufferCache::take(keptSize + 4096);  // another size: a new block
    EXPECT_NE(other, first);
    EXPECT_EQ(BufferCache::take(keptSize), first);
    EXPECT_EQ(BufferCache::keptBytes(), 0u);
    // A request that rounds to the same size is the same request.
    BufferCache::give(first, keptSize);
    EXPECT_EQ(BufferCache::take(keptSize - 10), first);
    BufferCache::give(first, keptSize);
    BufferCache::give(other, keptSize + 4096);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(other) % BufferCache::alignment, 0u);
}

TEST_F(BufferCacheTest, BlocksOutsideTheBoundsGoBackToTheSystem) {
    struct Case {
        std::size_t bytes;
        bool kept;
    };
    const Case cases[] = {
        {BufferCache::minimumBytes - BufferCache::alignment, false},
        {BufferCache::minimumBytes, true},
        {BufferCache::maximumBytes, true},
        {BufferCache::maximumBytes + BufferCache::alignment, false},
    };
    for (const auto& c : cases) {
        BufferCache::clear();
        BufferCache::give(BufferCache::take(c.bytes), c.bytes);
        EXPECT_EQ(BufferCache::keptBytes(), c.kept ? c.bytes : 0u) << c.bytes << " bytes";
    }
}

TEST_F(BufferCacheTest, WhatIsKeptNeverPassesTheCapacity) {
    std::vector<void*> blocks;
    const std::size_t count = BufferCache::capacityBytes / BufferCache::maximumBytes + 2;
    for (std::size_t i = 0; i < count; ++i) blocks.push_back(BufferCache::take(BufferCache::maximumBytes));
    for (void* block : blocks) BufferCache::give(block, BufferCache::maximumBytes);
    EXPECT_EQ(BufferCache::keptBytes(), BufferCache::capacityBytes / BufferCache::maximumBytes * BufferCache::maximumBytes);
    BufferCache::clear();
    EXPECT_EQ(BufferCache::keptBytes(), 0u);
}

TEST_F(BufferCacheTest, AReleasedTensorsBlockComesBackWithoutItsValues) {
    const Shape shape{1, 256, 300};  // 300 KiB of floats: a kept size
    const float* previous = nullptr;
    {
        Tensor used(DType::fp32, shape);
        for (std::int64_t i = 0; i < used.count(); ++i) used.floats()[i] = 7.5f;
        previous = used.floats();
    }
    Tensor zeroed(DType::fp32, shape);
    ASSERT_EQ(zeroed.floats(), previous) << "the block was not reused";
    for (std::int64_t i = 0; i < zeroed.count(); ++i) ASSERT_EQ(zeroed.floats()[i], 0.0f) << "element " << i;

    // A tensor copied from an array gets the array's values, whatever the block held.
    for (std::int64_t i = 0; i < zeroed.count(); ++i) zeroed.floats()[i] = -1.0f;
    const float* block = zeroed.floats();
    zeroed = Tensor();
    MultiArray source(shape, MultiArrayDataType::float16);
    for (std::int64_t i = 0; i < source.count(); ++i) source.setValue(i, static_cast<double>(i % 11) * 0.5);
    Tensor copied = Tensor::fromMultiArray(source, DType::fp32);
    ASSERT_EQ(copied.floats(), block);
    for (std::int64_t i = 0; i < copied.count(); ++i) ASSERT_EQ(copied.floats()[i], static_cast<float>(i % 11) * 0.5f);

    // Written into an array of another type or layout, the values arrive converted.
    MultiArray half(shape, MultiArrayDataType::float16);
    copied.writeInto(half);
    MultiArray single(shape, MultiArrayDataType::float32);
    copied.writeInto(single);
    for (std::int64_t i = 0; i < copied.count(); i += 97) {
        EXPECT_EQ(half.value(i), static_cast<double>(i % 11) * 0.5);
        EXPECT_EQ(single.value(i), static_cast<double>(i % 11) * 0.5);
    }
}

}  // namespace
}  // namespace ml::mil
