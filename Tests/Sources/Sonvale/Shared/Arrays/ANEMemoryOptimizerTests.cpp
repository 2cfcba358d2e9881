#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <list>
#include <thread>
#include <utility>

#include "Sonvale/Shared/DiarizerError.hpp"
#include "Sonvale/Shared/Arrays/ANEMemoryOptimizer.hpp"

namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;
using sonvale::ANEMemoryOptimizer;
using sonvale::DiarizerError;

std::vector<float> iota(int n, float start = 1) {
    std::vector<float> values(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) values[static_cast<std::size_t>(i)] = start + static_cast<float>(i);
    return values;
}

MultiArray filledWith(ml::Shape shape, float value) {
    MultiArray array(std::move(shape), MultiArrayDataType::float32);
    array.fill(value);
    return array;
}

TEST(ANEMemoryOptimizer, CreatesZeroFilledAlignedArrays) {
    ANEMemoryOptimizer optimizer;
    auto array = optimizer.createAlignedArray({3, 20}, MultiArrayDataType::float32);
    EXPECT_EQ(array.strides(), (ml::Shape{32, 1}));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array.dataPointer()) % 64, 0u);
    for (int i = 0; i < 96; ++i) EXPECT_EQ(array.data<float>()[i], 0.0f);
}

TEST(ANEMemoryOptimizer, AllocationFailuresAreDiarizerErrors) {
    ANEMemoryOptimizer optimizer;
    const ml::Shape impossible = {std::int64_t{1} << 40, std::int64_t{1} << 20};
    for (auto& action : std::vector<std::function<void()>>{
             [&] { optimizer.createAlignedArray(impossible, MultiArrayDataType::float32); },
             [&] { optimizer.createAlignedArray({-1}, MultiArrayDataType::float32); },
             [&] { optimizer.getPooledBuffer("k", impossible, MultiArrayDataType::float32); },
             [&] { optimizer.initializePooledBuffer("k", impossible, MultiArrayDataType::float32); }}) {
        try {
            action();
            FAIL() << "allocated";
        } catch (const DiarizerError& error) {
            EXPECT_EQ(error, DiarizerError::memoryAllocationFailed());
            EXPECT_STREQ(error.what(), "Failed to allocate ANE-aligned memory.");
        }
    }
}

TEST(ANEMemoryOptimizer, PooledBuffersAreSharedNotLent) {
    ANEMemoryOptimizer optimizer;
    auto first = optimizer.getPooledBuffer("waveform", {1, 160000}, MultiArrayDataType::float32);
    first.setValue(5, 4.5);
    auto second = optimizer.getPooledBuffer("waveform", {1, 160000}, MultiArrayDataType::float32);
    EXPECT_TRUE(second.isSameObject(first));
    EXPECT_EQ(second.value(5), 4.5);  // whatever the last holder left

    auto reshaped = optimizer.getPooledBuffer("waveform", {1, 80000}, MultiArrayDataType::float32);
    EXPECT_FALSE(reshaped.isSameObject(first));
    EXPECT_EQ(reshaped.value(5), 0.0);
    EXPECT_TRUE(optimizer.getPooledBuffer("waveform", {1, 80000}, MultiArrayDataType::float32).isSameObject(reshaped));

    auto retyped = optimizer.getPooledBuffer("waveform", {1, 80000}, MultiArrayDataType::float16);
    EXPECT_FALSE(retyped.isSameObject(reshaped));
    EXPECT_EQ(optimizer.pooledBufferCount(), 1u);
    EXPECT_EQ(first.value(5), 4.5);  // holders keep the arrays that left the pool
}

TEST(ANEMemoryOptimizer, InitializeReplacesAndFailuresKeepTheEntry) {
    ANEMemoryOptimizer optimizer;
    auto original = optimizer.getPooledBuffer("mask", {4}, MultiArrayDataType::float32);
    optimizer.initializePooledBuffer("mask", {4}, MultiArrayDataType::float32);
    auto replaced = optimizer.getPooledBuffer("mask", {4}, MultiArrayDataType::float32);
    EXPECT_FALSE(replaced.isSameObject(original));

    EXPECT_THROW(optimizer.getPooledBuffer("mask", {std::int64_t{1} << 40, std::int64_t{1} << 20},
                                           MultiArrayDataType::float32),
                 DiarizerError);
    EXPECT_TRUE(optimizer.getPooledBuffer("mask", {4}, MultiArrayDataType::float32).isSameObject(replaced));

    optimizer.clearBufferPool();
    EXPECT_EQ(optimizer.pooledBufferCount(), 0u);
    EXPECT_FALSE(optimizer.getPooledBuffer("mask", {4}, MultiArrayDataType::float32).isSameObject(replaced));
}

TEST(ANEMemoryOptimizer, ThePoolServesSeveralThreads) {
    ANEMemoryOptimizer optimizer;
    std::vector<std::jthread> threads;
    std::atomic<int> mismatched{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string key = "key" + std::to_string(t % 2);
            for (int i = 0; i < 200; ++i) {
                auto a = optimizer.getPooledBuffer(key, {16}, MultiArrayDataType::float32);
                auto b = optimizer.getPooledBuffer(key, {16}, MultiArrayDataType::float32);
                if (a.shape() != ml::Shape{16} || b.shape() != ml::Shape{16}) ++mismatched;
            }
        });
    }
    threads.clear();
    EXPECT_EQ(mismatched.load(), 0);
    EXPECT_EQ(optimizer.pooledBufferCount(), 2u);
}

TEST(ANEMemoryOptimizer, OptimizedCopyCopiesWhatFitsAndPads) {
    ANEMemoryOptimizer optimizer;
    struct Case {
        const char* what;
        int sourceCount;
        std::int64_t destinationCount;
        std::int64_t offset;
        bool pad;
        std::vector<float> expected;  // destination filled with -1 beforehand
    };
    const Case cases[] = {
        {"10 into 8 at offset 3", 10, 8, 3, false, {-1, -1, -1, 1, 2, 3, 4, 5}},
        {"10 into 16 at offset 2, padded", 10, 16, 2, true,
         {-1, -1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0}},
        {"10 into 16 at offset 2, not padded", 10, 16, 2, false,
         {-1, -1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -1, -1, -1, -1}},
        {"empty source, padded", 0, 4, 1, true, {-1, 0, 0, 0}},
        {"offset at the end", 3, 4, 4, true, {-1, -1, -1, -1}},
        // Used to wrap around to a huge count and write past the array.
        {"offset beyond the end", 3, 4, 9, true, {-1, -1, -1, -1}},
        {"negative offset starts at 0", 2, 4, -3, false, {1, 2, -1, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto destination = filledWith({c.destinationCount}, -1);
        optimizer.optimizedCopy(iota(c.sourceCount), destination, c.offset, c.pad);
        EXPECT_EQ(destination.toFloatVector(), c.expected);
    }
}

TEST(ANEMemoryOptimizer, OptimizedCopyIntoPaddedRowsFollowsTheLogicalElements) {
    ANEMemoryOptimizer optimizer;
    // [2, 3] aligned: rows of 16, so element 3 lies at memory offset 16.
    auto destination = optimizer.createAlignedArray({2, 3}, MultiArrayDataType::float32);
    float* memory = destination.data<float>();
    std::fill(memory, memory + 32, -1.0f);
    optimizer.optimizedCopy(iota(4), destination, 1, true);
    EXPECT_EQ(destination.toFloatVector(), (std::vector<float>{-1, 1, 2, 3, 4, 0}));
    EXPECT_EQ(memory[3], -1.0f);   // padding untouched
    EXPECT_EQ(memory[16], 3.0f);   // logical element 3
    EXPECT_EQ(memory[18], 0.0f);   // logical element 5, padded
}

TEST(ANEMemoryOptimizer, OptimizedCopyAcceptsAnySequenceAndSkipsOtherTypes) {
    ANEMemoryOptimizer optimizer;
    auto destination = filledWith({5}, -1);
    std::list<float> list = {7, 8, 9};
    optimizer.optimizedCopy(list, destination, 1, false);
    EXPECT_EQ(destination.toFloatVector(), (std::vector<float>{-1, 7, 8, 9, -1}));
    std::deque<float> deque = {1, 2, 3, 4, 5, 6};
    optimizer.optimizedCopy(deque, destination, 3, false);
    EXPECT_EQ(destination.toFloatVector(), (std::vector<float>{-1, 7, 8, 1, 2}));

    for (auto type : {MultiArrayDataType::int32, MultiArrayDataType::float16, MultiArrayDataType::float64}) {
        MultiArray other({4}, type);
        other.fill(3);
        optimizer.optimizedCopy(iota(4), other, 0, true);
        EXPECT_EQ(other.toFloatVector(), std::vector<float>(4, 3.0f));
    }
}

TEST(ANEMemoryOptimizer, ZeroCopyViews) {
    ANEMemoryOptimizer optimizer;
    auto source = optimizer.createAlignedArray({2, 256}, MultiArrayDataType::float32);
    source.setValue(256, 42);
    auto view = optimizer.createZeroCopyView(source, {256}, 256);
    EXPECT_EQ(view.value(0), 42.0);
    EXPECT_EQ(view.strides(), ml::Shape{1});
    // The last two wrapped around in the bounds check and passed it.
    const std::pair<ml::Shape, std::int64_t> refused[] = {
        {{256}, 257},
        {{256}, -1},
        {{256}, std::numeric_limits<std::int64_t>::max() - 100},
        {{std::int64_t{1} << 32, std::int64_t{1} << 32}, 0},
    };
    for (const auto& [shape, offset] : refused) {
        try {
            optimizer.createZeroCopyView(source, shape, offset);
            FAIL() << "view " << ml::MultiArray::shapeText(shape) << " accepted at " << offset;
        } catch (const DiarizerError& error) {
            EXPECT_EQ(error, DiarizerError::invalidArrayBounds());
            EXPECT_STREQ(error.what(), "Array bounds exceeded for zero-copy view.");
        }
    }
}

}  // namespace
