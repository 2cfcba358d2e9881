#pragma once
// A multi-dimensional array with shape, strides (in elements) and an element type over a
// block of memory. Like the platform arrays it stands in for, it is a handle: copying a
// MultiArray shares the storage (decoder states, pooled buffers and a model's outputs handed
// on as another model's inputs rely on this). Copying the data is an explicit call
// (clone, copyValues).
//
// Element access by linear index walks the logical elements in row-major order and honours
// the strides, so padded rows are never read as data.

#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/ML/MultiArrayDataType.hpp"

namespace ml {

using Shape = std::vector<std::int64_t>;

/// Multiplies dimensions, checking for overflow and negative sizes: the count or nothing.
std::optional<std::int64_t> checkedElementCount(const Shape& shape);
/// a * b for sizes, or nothing when it would pass INT64_MAX (or either is negative).
std::optional<std::int64_t> checkedProduct(std::int64_t a, std::int64_t b);
/// A number as an integer type, truncated toward zero and clamped to the type's range (NaN gives
/// 0): a number from outside (a file, a program's size or coordinate) may be anything, and
/// converting one beyond the range directly is undefined.
template <typename Integer>
Integer saturatingCast(double value) {
    if (std::isnan(value)) return 0;
    if (value <= static_cast<double>(std::numeric_limits<Integer>::min())) return std::numeric_limits<Integer>::min();
    if (value >= static_cast<double>(std::numeric_limits<Integer>::max())) return std::numeric_limits<Integer>::max();
    return static_cast<Integer>(value);
}

class MultiArray {
public:
    /// Called once with the data pointer when the last handle on the storage goes away.
    using Deleter = std::function<void(void*)>;

    /// Byte alignment of the memory that MultiArray allocates itself.
    static constexpr std::size_t allocationAlignment = 64;

    /// A null handle: no storage. Test with `if (array)`.
    MultiArray() = default;

    /// Allocates zero-filled, 64-byte aligned memory with contiguous row-major strides.
    /// Throws ModelError (invalidArray) for a negative dimension, and std::bad_alloc when
    /// memory runs out.
    MultiArray(Shape shape, MultiArrayDataType dataType);

    /// Wraps memory the caller provides, with the given strides. The deleter (optional)
    /// runs when the last handle is released; without one the memory is only viewed and
    /// must outlive every handle. Throws ModelError (invalidArray) when the pointer is null
    /// for a non-empty shape, a dimension or stride is negative, or the ranks differ; the
    /// deleter then runs at once, so memory handed over is never leaked.
    MultiArray(void* dataPointer, Shape shape, MultiArrayDataType dataType, Shape strides, Deleter deleter = {});

    /// Row-major strides of a shape without padding.
    static Shape contiguousStrides(const Shape& shape);
    /// Product of the dimensions (1 for an empty shape).
    static std::int64_t elementCount(const Shape& shape);

    explicit operator bool() const { return storage_ != nullptr; }
    /// True when both handles share one array object.
    bool isSameObject(const MultiArray& other) const { return storage_ == other.storage_; }

    // Inline: a prediction reads these for every input it checks and every array it runs on.
    const Shape& shape() const { return storage().shape; }
    const Shape& strides() const { return storage().strides; }
    MultiArrayDataType dataType() const { return storage().dataType; }
    void* dataPointer() const { return storage().data; }
    /// Typed view of the memory; the caller picks the type that matches dataType().
    template <typename T>
    T* data() const {
        return static_cast<T*>(dataPointer());
    }
    /// Number of logical elements (product of the shape).
    std::int64_t count() const;
    /// True when the strides are the contiguous row-major ones (dimensions of size 1 aside).
    bool isContiguous() const;
    /// Elements of memory the array reaches from its data pointer: 1 + sum((d - 1) * stride),
    /// 0 when it has no elements.
    std::int64_t storageExtent() const;

    /// Offset in elements from the data pointer of the logical element at this row-major index.
    std::int64_t storageOffset(std::int64_t linearIndex) const;
    /// Offset of the element at these indices (one per dimension).
    std::int64_t storageOffset(std::span<const std::int64_t> indices) const;

    /// Element by row-major linear index, converted to double. Throws std::out_of_range.
    double value(std::int64_t linearIndex) const;
    double value(std::initializer_list<std::int64_t> indices) const;
    /// Stores a number, converted to the element type (integers truncate toward zero).
    void setValue(std::int64_t linearIndex, double value) const;
    void setValue(std::initializer_list<std::int64_t> indices, double value) const;
    float floatValue(std::int64_t linearIndex) const { return static_cast<float>(value(linearIndex)); }
    /// The element as an int32, clamped to its range (NaN gives 0): a float output of a model may hold anything.
    std::int32_t int32Value(std::int64_t linearIndex) const { return saturatingCast<std::int32_t>(value(linearIndex)); }

    /// Sets every logical element to the value (padding is left alone).
    void fill(double value) const;
    /// Copies the source's logical elements in row-major order into this array, converting
    /// the element type. Both arrays must hold the same number of elements (throws
    /// ModelError invalidArray otherwise). Overlapping memory is handled.
    void copyValues(const MultiArray& source) const;
    /// A new contiguous, 64-byte aligned array with the same shape, type and values.
    MultiArray clone() const;

    /// Logical elements as floats, in row-major order.
    std::vector<float> toFloatVector() const;

    /// "[1, 640, 1]".
    static std::string shapeText(const Shape& shape);

private:
    // What the handles share: the memory, its layout and who frees it.
    struct Storage {
        void* data = nullptr;
        Shape shape;
        Shape strides;
        MultiArrayDataType dataType = MultiArrayDataType::float32;
        Deleter deleter;
        std::int64_t count = 0;
        bool contiguous = true;

        ~Storage() {
            if (deleter) deleter(data);
        }
    };

    const Storage& storage() const {
        if (!storage_) nullArray();
        return *storage_;
    }
    [[noreturn]] static void nullArray();

    std::shared_ptr<Storage> storage_;
};

}  // namespace ml
