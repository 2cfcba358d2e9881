/*
 * Checks a pool that keeps returned arrays in free lists keyed by shape and element type. Renting
 * takes from the matching list, recycling puts an array back, and preallocating fills a list ahead
 * of use. The boolean passed to each call asks for zeroed contents, so the tests pass false
 * wherever leftover values must show through.
 */
#include <gtest/gtest.h>

#include "Sonvale/TTS/Kokoro/Pipeline/Inference/MultiArrayPool.hpp"

namespace {

using sonvale::MultiArrayPool;
using Type = ml::MultiArrayDataType;

TEST(MultiArrayPool, HandsBackTheLastReturnedArrayFirst) {
    MultiArrayPool pool;
    auto first = pool.rent({1, 4}, Type::int32, false);
    auto second = pool.rent({1, 4}, Type::int32, false);
    EXPECT_FALSE(first.isSameObject(second));
    EXPECT_EQ(pool.freeCount({1, 4}, Type::int32), 0u);
    pool.recycle(first, false);
    pool.recycle(second, false);
    EXPECT_TRUE(pool.rent({1, 4}, Type::int32, false).isSameObject(second));
    // The array rented on the line above was dropped without being recycled, so it is not back in
    // the list and "first" is next.
    EXPECT_TRUE(pool.rent({1, 4}, Type::int32, false).isSameObject(first));
    // Another type or shape is another key.
    pool.recycle(first, false);
    EXPECT_FALSE(pool.rent({1, 4}, Type::float32, false).isSameObject(first));
    EXPECT_FALSE(pool.rent({4, 1}, Type::int32, false).isSameObject(first));
    // The two mismatched rents left "first" in its list, and their own arrays did not join it.
    EXPECT_EQ(pool.freeCount({1, 4}, Type::int32), 1u);
}

TEST(MultiArrayPool, ZeroFillClearsOnRentAndOnRecycle) {
    MultiArrayPool pool;
    for (auto type : {Type::float32, Type::float64, Type::float16, Type::int32, Type::int8}) {
        SCOPED_TRACE(static_cast<int>(type));
        auto array = pool.rent({2, 3}, type, false);
        array.fill(1);
        pool.recycle(array, false);
        auto dirty = pool.rent({2, 3}, type, false);
        // Index 5 is the last of the 2 x 3 elements; a leftover 1 proves the array was reused, so
        // the next rent has something to clear.
        EXPECT_EQ(dirty.value(5), 1);
        pool.recycle(dirty, false);
        auto clean = pool.rent({2, 3}, type, true);
        for (std::int64_t i = 0; i < 6; ++i) EXPECT_EQ(clean.value(i), 0);
        clean.fill(1);
        pool.recycle(clean, true);
        // Rented without zeroing, so the 0 can only come from the recycle before it.
        EXPECT_EQ(pool.rent({2, 3}, type, false).value(0), 0);
    }
    MultiArrayPool::zero(ml::MultiArray({0}, Type::float32));  // no elements: left alone
}

TEST(MultiArrayPool, PreallocateTopsUpToTheCount) {
    MultiArrayPool pool;
    pool.preallocate({1, 9}, Type::float32, 0, true);
    pool.preallocate({1, 9}, Type::float32, -2, true);
    EXPECT_EQ(pool.freeCount({1, 9}, Type::float32), 0u);
    pool.preallocate({1, 9}, Type::float32, 3, true);
    EXPECT_EQ(pool.freeCount({1, 9}, Type::float32), 3u);
    // The count is a target for the free list, not an increment: asking for 2 when 3 are free
    // changes nothing, and asking for 5 adds two.
    pool.preallocate({1, 9}, Type::float32, 2, true);
    EXPECT_EQ(pool.freeCount({1, 9}, Type::float32), 3u);
    pool.preallocate({1, 9}, Type::float32, 5, true);
    EXPECT_EQ(pool.freeCount({1, 9}, Type::float32), 5u);
    // Renting with false leaves the clearing to preallocate, whose zeroing is what the loop
    // checks.
    auto array = pool.rent({1, 9}, Type::float32, false);
    for (std::int64_t i = 0; i < 9; ++i) EXPECT_EQ(array.value(i), 0);
}

}  // namespace
