/*
 * Tests the array type that carries model inputs and outputs. A MultiArray is a handle to shared
 * storage, either its own or memory lent by the caller, and maps a logical index through shape and
 * strides to an offset. The tests go through creation and sharing, access across padding,
 * ownership and refusals, then conversion between element types and copies between overlapping
 * views.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace {

using ml::MultiArray;
using ml::MultiArrayDataType;

// Converts each type to its number, size and name and back again.
TEST(MultiArrayDataType, RawValuesSizesAndNames) {
    struct Case {
        MultiArrayDataType type;
        int raw;
        std::size_t size;
        const char* name;
    };
    for (const auto& c : {Case{MultiArrayDataType::float16, 65552, 2, "float16"},
                          Case{MultiArrayDataType::float32, 65568, 4, "float32"},
                          Case{MultiArrayDataType::float64, 65600, 8, "float64"},
                          Case{MultiArrayDataType::int8, 131080, 1, "int8"},
                          Case{MultiArrayDataType::int32, 131104, 4, "int32"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<int>(c.type), c.raw);
        EXPECT_EQ(ml::elementSize(c.type), c.size);
        EXPECT_STREQ(ml::name(c.type), c.name);
        EXPECT_EQ(ml::dataTypeFromRawValue(c.raw), c.type);
        EXPECT_EQ(ml::dataTypeFromName(c.name), c.type);
    }
    // One above float32's number: an unknown value must give nothing, not the nearest type.
    EXPECT_FALSE(ml::dataTypeFromRawValue(65569).has_value());
    EXPECT_FALSE(ml::dataTypeFromName("bfloat16").has_value());
}

TEST(MultiArray, OwnedArrayIsContiguousAlignedAndZeroFilled) {
    MultiArray array({2, 3, 5}, MultiArrayDataType::float32);
    EXPECT_EQ(array.shape(), (ml::Shape{2, 3, 5}));
    // Each stride is the product of the dimensions after it: 3 * 5 = 15, 5, and 1 for the last.
    EXPECT_EQ(array.strides(), (ml::Shape{15, 5, 1}));
    EXPECT_EQ(array.count(), 30);
    EXPECT_TRUE(array.isContiguous());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array.dataPointer()) % 64, 0u);
    for (std::int64_t i = 0; i < array.count(); ++i) EXPECT_EQ(array.value(i), 0.0);
}

TEST(MultiArray, CopiesOfTheHandleShareStorage) {
    MultiArray original({4}, MultiArrayDataType::float32);
    MultiArray copy = original;
    copy.setValue(2, 7.5);
    EXPECT_TRUE(copy.isSameObject(original));
    EXPECT_EQ(original.value(2), 7.5);

    // clone() copies the elements, so writing to the clone leaves the original at 7.5.
    MultiArray clone = original.clone();
    clone.setValue(2, 1);
    EXPECT_FALSE(clone.isSameObject(original));
    EXPECT_EQ(original.value(2), 7.5);
}

TEST(MultiArray, ElementAccessHonoursPaddedStrides) {
    // A 2 x 3 array whose rows are padded to 4 elements; the padding holds -1 and must
    // never show up as data.
    std::vector<float> memory = {0, 1, 2, -1, 10, 11, 12, -1};
    // A step along the first dimension moves 4 floats, though a row has only 3 elements.
    MultiArray array(memory.data(), {2, 3}, MultiArrayDataType::float32, {4, 1});
    EXPECT_FALSE(array.isContiguous());
    EXPECT_EQ(array.count(), 6);
    // The last element lies at offset 1 * 4 + 2 = 6, so the extent is 7; the padding after it does
    // not count.
    EXPECT_EQ(array.storageExtent(), 7);
    EXPECT_EQ(array.toFloatVector(), (std::vector<float>{0, 1, 2, 10, 11, 12}));
    EXPECT_EQ(array.value(3), 10.0);
    EXPECT_EQ(array.value({1, 2}), 12.0);
    EXPECT_EQ(array.storageOffset(5), 6);

    // Logical index 4 is row 1, column 1, hence offset 4 + 1 = 5 in memory.
    array.setValue(4, 99);
    EXPECT_EQ(memory[5], 99.0f);
    array.fill(5);
    EXPECT_EQ(memory, (std::vector<float>{5, 5, 5, -1, 5, 5, 5, -1}));
}

TEST(MultiArray, IndexOutsideTheArrayThrows) {
    MultiArray array({2, 2}, MultiArrayDataType::float32);
    EXPECT_THROW(array.value(4), std::out_of_range);
    EXPECT_THROW(array.value(-1), std::out_of_range);
    // Each index is checked against its own dimension: {0, 2} would land on offset 2, a real
    // element, and is still refused.
    EXPECT_THROW(array.value({0, 2}), std::out_of_range);
    EXPECT_THROW(array.value({0}), std::out_of_range);
}

TEST(MultiArray, DeleterRunsOnceWhenTheLastHandleGoes) {
    int calls = 0;
    auto* memory = new float[4]();
    {
        MultiArray array(memory, {4}, MultiArrayDataType::float32, {1}, [&](void* data) {
            ++calls;
            delete[] static_cast<float*>(data);
        });
        MultiArray second = array;
        // Drops one of the two handles. The other keeps the memory alive, so the deleter runs only
        // at the end of the block.
        array = MultiArray();
        EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(calls, 1);
}

TEST(MultiArray, RefusesArraysItCannotMake) {
    float memory[4] = {};
    int deleted = 0;
    // Only counts, because the memory is a local array that must not be freed.
    auto deleter = [&](void*) { ++deleted; };
    struct Case {
        const char* what;
        void* data;
        ml::Shape shape;
        ml::Shape strides;
    };
    for (const auto& c : {Case{"rank mismatch", memory, {2, 2}, {1}},
                          Case{"negative dimension", memory, {-1}, {1}},
                          Case{"negative stride", memory, {2}, {-1}},
                          Case{"null memory", nullptr, {2}, {1}}}) {
        SCOPED_TRACE(c.what);
        try {
            MultiArray(c.data, c.shape, MultiArrayDataType::float32, c.strides, deleter);
            FAIL() << "accepted";
        } catch (const ml::ModelError& error) {
            EXPECT_EQ(error.code(), ml::ModelError::Code::invalidArray);
        }
    }
    // Memory handed over with a deleter is released even when the array is refused.
    EXPECT_EQ(deleted, 4);
    EXPECT_THROW(MultiArray({2, -3}, MultiArrayDataType::float32), ml::ModelError);
    // Element counts or byte sizes past 2^63 used to wrap and get a tiny buffer.
    for (const ml::Shape& huge : {ml::Shape{1LL << 32, 1LL << 32}, ml::Shape{1LL << 62, 4}, ml::Shape{1LL << 62}}) {
        EXPECT_THROW(MultiArray(huge, MultiArrayDataType::float32), ml::ModelError) << MultiArray::shapeText(huge);
    }
}

TEST(MultiArray, ConvertsValuesToEveryElementType) {
    struct Case {
        MultiArrayDataType type;
        double stored;
        double readBack;
    };
    // Float16 stores the nearest value it has, so 0.1 reads back as 0.0999755859375. Integer types
    // drop the fraction towards zero (-7.9 to -7) and clamp to their range (300 to 127).
    for (const auto& c : {Case{MultiArrayDataType::float16, 1.5, 1.5}, Case{MultiArrayDataType::float16, 0.1, 0.0999755859375},
                          Case{MultiArrayDataType::float32, 0.1, static_cast<double>(0.1f)},
                          Case{MultiArrayDataType::float64, 0.1, 0.1}, Case{MultiArrayDataType::int32, -7.9, -7},
                          Case{MultiArrayDataType::int32, 3e10, 2147483647}, Case{MultiArrayDataType::int8, 300, 127},
                          Case{MultiArrayDataType::int8, -4.5, -4}}) {
        SCOPED_TRACE(ml::name(c.type));
        MultiArray array({1}, c.type);
        array.setValue(0, c.stored);
        EXPECT_EQ(array.value(0), c.readBack);
    }
}

TEST(MultiArray, Int32ValueOfAnyFloatIsClampedAndNaNIsZero) {
    struct Case {
        float stored;
        std::int32_t read;
    };
    const float infinity = std::numeric_limits<float>::infinity();
    // Converting an out-of-range or NaN float to an integer is undefined in C++, so these must be
    // handled before the cast. The smallest int32 is written as a subtraction because 2147483648
    // does not fit an int.
    for (const auto& c : {Case{-7.9f, -7}, Case{3e10f, 2147483647}, Case{-3e10f, -2147483647 - 1},
                          Case{infinity, 2147483647}, Case{-infinity, -2147483647 - 1},
                          Case{std::numeric_limits<float>::quiet_NaN(), 0}}) {
        SCOPED_TRACE(c.stored);
        MultiArray array({1}, MultiArrayDataType::float32);
        array.setValue(0, c.stored);
        EXPECT_EQ(array.int32Value(0), c.read);
    }
}

TEST(MultiArray, CopyValuesPairsLogicalElementsAcrossStridesAndTypes) {
    std::vector<float> padded(8, -1);
    MultiArray destination(padded.data(), {2, 3}, MultiArrayDataType::float32, {4, 1});
    MultiArray source({2, 3}, MultiArrayDataType::float16);
    for (int i = 0; i < 6; ++i) source.setValue(i, i + 1);

    destination.copyValues(source);
    // Logical element 3 lands at offset 4, after the padding of the first row, which keeps its -1.
    EXPECT_EQ(padded, (std::vector<float>{1, 2, 3, -1, 4, 5, 6, -1}));

    // Five elements cannot pair with six, so the copy throws.
    MultiArray wrongSize({5}, MultiArrayDataType::float32);
    EXPECT_THROW(wrongSize.copyValues(source), ml::ModelError);
}

TEST(MultiArray, CopyValuesBetweenOverlappingViewsReadsTheOriginalValues) {
    std::vector<float> memory = {0, 1, 2, 3, 4, 5, 6, 7};
    // Same element type, contiguous: a plain overlapping move.
    MultiArray head(memory.data(), {6}, MultiArrayDataType::float32, {1});
    // Starts two elements into the source. A plain forward loop would read its own output and
    // repeat 0, 1 to the end.
    MultiArray shifted(memory.data() + 2, {6}, MultiArrayDataType::float32, {1});
    shifted.copyValues(head);
    EXPECT_EQ(memory, (std::vector<float>{0, 1, 0, 1, 2, 3, 4, 5}));

    // Strided views over the same memory go element by element and must not read what
    // they already overwrote.
    std::iota(memory.begin(), memory.end(), 0.0f);
    MultiArray everyOther(memory.data(), {4}, MultiArrayDataType::float32, {2});
    MultiArray middleFour(memory.data() + 1, {4}, MultiArrayDataType::float32, {1});
    // Writes offsets 0, 2, 4, 6 from offsets 1, 2, 3, 4. The last read is offset 4, already
    // overwritten with 3 by then; the original value 4 must still arrive at offset 6.
    everyOther.copyValues(middleFour);
    EXPECT_EQ(memory, (std::vector<float>{1, 1, 2, 3, 3, 5, 4, 7}));
}

TEST(MultiArray, ShapeText) {
    EXPECT_EQ(MultiArray::shapeText({1, 640, 1}), "[1, 640, 1]");
    // A shape without dimensions prints as bare brackets.
    EXPECT_EQ(MultiArray::shapeText({}), "[]");
}

}  // namespace
