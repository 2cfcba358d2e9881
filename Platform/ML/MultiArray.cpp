/*
 * Holds tensors as shared handles over one block of memory and reads, writes and copies their
 * elements through strides. Both constructors check the shape before any Storage exists, then
 * record the element count and a contiguous flag that later calls rely on instead of working them
 * out again. Single elements go from index to offset in storageOffset and then through load or
 * store, with double as the common number type. Work on whole arrays walks the offsets with
 * forEachOffset and takes shorter paths where memory is contiguous.
 */
#include "Platform/ML/MultiArray.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "Platform/ML/ModelError.hpp"

namespace ml {

namespace {

// Goes from the last dimension to the first, with expected holding the element count of the
// dimensions already passed. A dimension of size 1 is skipped because its index is always 0, so
// its stride never moves an offset. Shape [2, 1, 3] with strides [3, 99, 1] is contiguous; [2, 3]
// with [4, 1] is not, since 4 differs from 3.
bool stridesAreContiguous(const Shape& shape, const Shape& strides) {
    std::int64_t expected = 1;
    for (std::size_t k = shape.size(); k-- > 0;) {
        if (shape[k] > 1 && strides[k] != expected) return false;
        expected *= shape[k];
    }
    return true;
}

// The offset counts elements, not bytes, because the base is cast to the element type first. There
// is no range check here; callers pass offsets from storageOffset or forEachOffset. A double holds
// each of these element types exactly, so reading loses nothing.
double load(const void* base, MultiArrayDataType type, std::int64_t offset) {
    switch (type) {
        case MultiArrayDataType::float32: return static_cast<const float*>(base)[offset];
        case MultiArrayDataType::float64: return static_cast<const double*>(base)[offset];
        case MultiArrayDataType::int32: return static_cast<const std::int32_t*>(base)[offset];
        case MultiArrayDataType::int8: return static_cast<const std::int8_t*>(base)[offset];
        case MultiArrayDataType::float16: return static_cast<double>(static_cast<const _Float16*>(base)[offset]);
    }
    return 0;
}

// Integer types go through saturatingCast because converting a double beyond their range is
// undefined. Into an int8 element, 300.0 is stored as 127, -1.9 as -1 and NaN as 0.
void store(void* base, MultiArrayDataType type, std::int64_t offset, double value) {
    switch (type) {
        case MultiArrayDataType::float32: static_cast<float*>(base)[offset] = static_cast<float>(value); return;
        case MultiArrayDataType::float64: static_cast<double*>(base)[offset] = value; return;
        case MultiArrayDataType::int32: static_cast<std::int32_t*>(base)[offset] = saturatingCast<std::int32_t>(value); return;
        case MultiArrayDataType::int8: static_cast<std::int8_t*>(base)[offset] = saturatingCast<std::int8_t>(value); return;
        case MultiArrayDataType::float16: static_cast<_Float16*>(base)[offset] = static_cast<_Float16>(value); return;
    }
}

// Calls visit(offset) for every logical element in row-major order, without a division per
// element: an odometer over the indices.
template <typename Visit>
void forEachOffset(const Shape& shape, const Shape& strides, Visit&& visit) {
    const std::size_t rank = shape.size();
    // A scalar has an empty shape and one element at offset 0. It must leave here, since
    // shape[rank - 1] below would read outside the vector.
    if (rank == 0) {
        visit(std::int64_t{0});
        return;
    }
    // The loop below visits a row before it tests any outer index, so shape [0, 3] would yield
    // three offsets without this check.
    for (auto dimension : shape) {
        if (dimension == 0) return;
    }
    const std::int64_t inner = shape[rank - 1];
    const std::int64_t innerStride = strides[rank - 1];
    // Counts the outer dimensions only; the last entry stays 0 because the inner loop covers that
    // dimension. base is the offset of the current row's first element.
    std::vector<std::int64_t> index(rank, 0);
    std::int64_t base = 0;
    while (true) {
        for (std::int64_t i = 0; i < inner; ++i) visit(base + i * innerStride);
        // Advances the outer indices by one row, carrying leftwards when one is full. With shape
        // [2, 3] and strides [4, 1] the first row visits 0, 1, 2, then base becomes 4 and the
        // second visits 4, 5, 6. The next step fills index[0], finds no dimension further out and
        // returns.
        std::size_t k = rank - 1;
        while (true) {
            if (k == 0) return;
            --k;
            ++index[k];
            base += strides[k];
            if (index[k] < shape[k]) break;
            // Undoes all the steps taken along this dimension, so base is back at its index 0
            // before the next outer one moves.
            base -= strides[k] * shape[k];
            index[k] = 0;
        }
    }
}

void* allocateAligned(std::size_t bytes) {
    // Rounds up to a multiple of the alignment, as std::aligned_alloc expects: 100 bytes become
    // 128. Zero bytes become 64, so an empty array still gets a real pointer.
    std::size_t size = std::max<std::size_t>(MultiArray::allocationAlignment,
                                             (bytes + MultiArray::allocationAlignment - 1) /
                                                 MultiArray::allocationAlignment * MultiArray::allocationAlignment);
    void* memory = std::aligned_alloc(MultiArray::allocationAlignment, size);
    if (!memory) throw std::bad_alloc();
    std::memset(memory, 0, size);
    return memory;
}

void checkShape(const Shape& shape) {
    for (auto dimension : shape) {
        if (dimension < 0) {
            throw ModelError(ModelError::Code::invalidArray,
                             "A multi-array cannot have the negative dimension in shape " + MultiArray::shapeText(shape));
        }
    }
}

}  // namespace

MultiArray::MultiArray(Shape shape, MultiArrayDataType dataType) {
    checkShape(shape);
    // The allocation is sized by count x element size: a product that overflows would give a
    // small buffer for a huge shape.
    std::int64_t count = 1;
    bool overflows = false;
    // Once overflows is true the short circuit stops further multiplying, so a wrapped count is
    // never used.
    for (auto dimension : shape) overflows = overflows || __builtin_mul_overflow(count, dimension, &count);
    std::int64_t bytes = 0;
    // The byte size has to fit as well: 2^62 float32 elements fit in an int64 as a count, but
    // their 2^64 bytes do not.
    if (overflows || __builtin_mul_overflow(count, static_cast<std::int64_t>(elementSize(dataType)), &bytes)) {
        throw ModelError(ModelError::Code::invalidArray,
                         "A multi-array of shape " + shapeText(shape) + " is too large to hold");
    }
    auto storage = std::make_shared<Storage>();
    storage->count = count;
    // Has to come before the next line, which moves shape away.
    storage->strides = contiguousStrides(shape);
    storage->shape = std::move(shape);
    storage->dataType = dataType;
    storage->data = allocateAligned(static_cast<std::size_t>(storage->count) * elementSize(dataType));
    // Set only after the allocation has succeeded. If allocateAligned throws, the Storage is
    // destroyed without a deleter and frees nothing.
    storage->deleter = [](void* memory) { std::free(memory); };
    storage->contiguous = true;
    storage_ = std::move(storage);
}

// The array cannot tell how much memory lies behind the pointer. The caller must provide at least
// storageExtent() elements, which with padded strides is more than the element count.
MultiArray::MultiArray(void* dataPointer, Shape shape, MultiArrayDataType dataType, Shape strides, Deleter deleter) {
    try {
        checkShape(shape);
        if (strides.size() != shape.size()) {
            throw ModelError(ModelError::Code::invalidArray, "A multi-array of shape " + shapeText(shape) +
                                                                 " cannot have the strides " + shapeText(strides));
        }
        for (auto stride : strides) {
            if (stride < 0) {
                throw ModelError(ModelError::Code::invalidArray,
                                 "A multi-array cannot have the negative strides " + shapeText(strides));
            }
        }
        // A null pointer is accepted when a dimension is 0, since no element will ever be read
        // through it.
        if (!dataPointer && elementCount(shape) > 0) {
            throw ModelError(ModelError::Code::invalidArray,
                             "A multi-array of shape " + shapeText(shape) + " needs memory, not a null pointer");
        }
    } catch (...) {
        // Memory handed over with a deleter belongs to the array even when it is refused.
        if (deleter) deleter(dataPointer);
        throw;
    }
    auto storage = std::make_shared<Storage>();
    // The count and the contiguous flag are derived from shape and strides, so both are set before
    // those vectors are moved into the storage.
    storage->count = elementCount(shape);
    storage->contiguous = stridesAreContiguous(shape, strides);
    storage->shape = std::move(shape);
    storage->strides = std::move(strides);
    storage->dataType = dataType;
    storage->data = dataPointer;
    storage->deleter = std::move(deleter);
    storage_ = std::move(storage);
}

// Each stride is the product of the dimensions to its right: [2, 3, 4] gives [12, 4, 1]. A zero
// dimension counts as 1, so [2, 0, 4] gives [4, 4, 1] and no stride becomes 0.
Shape MultiArray::contiguousStrides(const Shape& shape) {
    Shape strides(shape.size(), 1);
    std::int64_t stride = 1;
    for (std::size_t k = shape.size(); k-- > 0;) {
        strides[k] = stride;
        stride *= std::max<std::int64_t>(shape[k], 1);
    }
    return strides;
}

std::optional<std::int64_t> checkedProduct(std::int64_t a, std::int64_t b) {
    // Tested before multiplying because two negative sizes would give a plausible result, such as
    // -2 * -3 = 6.
    if (a < 0 || b < 0) return std::nullopt;
    std::int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    return product;
}

// Passes the running count through checkedProduct at each dimension and gives up at the first
// failure. An empty shape gives 1, the count of a scalar.
std::optional<std::int64_t> checkedElementCount(const Shape& shape) {
    std::int64_t count = 1;
    for (auto dimension : shape) {
        auto next = checkedProduct(count, dimension);
        if (!next) return std::nullopt;
        count = *next;
    }
    return count;
}

// A plain product with no overflow test, so the result must fit in an int64; checkedElementCount
// is the variant that tests.
std::int64_t MultiArray::elementCount(const Shape& shape) {
    std::int64_t count = 1;
    for (auto dimension : shape) count *= dimension;
    return count;
}

void MultiArray::nullArray() { throw std::logic_error("use of a null multi-array handle"); }

std::int64_t MultiArray::count() const {
    if (!storage_) nullArray();
    return storage_->count;
}

bool MultiArray::isContiguous() const {
    if (!storage_) nullArray();
    return storage_->contiguous;
}

std::int64_t MultiArray::storageExtent() const {
    if (!storage_) nullArray();
    // The sum below only holds for non-empty arrays: shape [0, 2] with strides [4, 1] would come
    // out as -2.
    if (storage_->count == 0) return 0;
    std::int64_t extent = 1;
    for (std::size_t k = 0; k < storage_->shape.size(); ++k) {
        // Adds the distance to the last index of each dimension. Shape [2, 3] with strides [4, 1]
        // gives 1 + 4 + 2 = 7, so padding after the last row is not counted.
        extent += (storage_->shape[k] - 1) * storage_->strides[k];
    }
    return extent;
}

std::int64_t MultiArray::storageOffset(std::int64_t linearIndex) const {
    if (!storage_) nullArray();
    const auto& s = *storage_;
    // An empty array has count 0 and refuses every index here, which also keeps the modulo below
    // from dividing by a zero dimension.
    if (linearIndex < 0 || linearIndex >= s.count) {
        throw std::out_of_range("index " + std::to_string(linearIndex) + " outside a multi-array of " +
                                std::to_string(s.count) + " elements");
    }
    if (s.contiguous) return linearIndex;
    std::int64_t offset = 0;
    // Peels off the indices from the last dimension outwards. For shape [2, 3], strides [4, 1] and
    // linear index 5, the column is 5 % 3 = 2 and the row 5 / 3 = 1, so the offset is 2 + 4 = 6.
    for (std::size_t k = s.shape.size(); k-- > 0;) {
        offset += (linearIndex % s.shape[k]) * s.strides[k];
        linearIndex /= s.shape[k];
    }
    return offset;
}

std::int64_t MultiArray::storageOffset(std::span<const std::int64_t> indices) const {
    if (!storage_) nullArray();
    const auto& s = *storage_;
    if (indices.size() != s.shape.size()) {
        throw std::out_of_range(std::to_string(indices.size()) + " indices for a multi-array of rank " +
                                std::to_string(s.shape.size()));
    }
    std::int64_t offset = 0;
    for (std::size_t k = 0; k < indices.size(); ++k) {
        // Each index is held to its own dimension, because a wrong one can still land inside the
        // memory: {0, 3} in a contiguous [2, 3] array would silently reach element {1, 0}.
        if (indices[k] < 0 || indices[k] >= s.shape[k]) {
            throw std::out_of_range("index " + std::to_string(indices[k]) + " outside dimension " +
                                    std::to_string(k) + " of shape " + shapeText(s.shape));
        }
        offset += indices[k] * s.strides[k];
    }
    return offset;
}

double MultiArray::value(std::int64_t linearIndex) const {
    // Throws for a null handle or a bad index, so storage_ can be dereferenced on the next line.
    auto offset = storageOffset(linearIndex);
    return load(storage_->data, storage_->dataType, offset);
}

double MultiArray::value(std::initializer_list<std::int64_t> indices) const {
    auto offset = storageOffset(std::span<const std::int64_t>(indices.begin(), indices.size()));
    return load(storage_->data, storage_->dataType, offset);
}

// Const applies to the handle, not to the elements: the write is seen through every handle that
// shares this storage.
void MultiArray::setValue(std::int64_t linearIndex, double value) const {
    auto offset = storageOffset(linearIndex);
    store(storage_->data, storage_->dataType, offset, value);
}

void MultiArray::setValue(std::initializer_list<std::int64_t> indices, double value) const {
    auto offset = storageOffset(std::span<const std::int64_t>(indices.begin(), indices.size()));
    store(storage_->data, storage_->dataType, offset, value);
}

void MultiArray::fill(double value) const {
    if (!storage_) nullArray();
    auto& s = *storage_;
    // Converts the value once instead of once per element. Only contiguous arrays qualify, since a
    // straight fill over padded rows would overwrite the padding.
    if (s.dataType == MultiArrayDataType::float32 && s.contiguous) {
        std::fill_n(static_cast<float*>(s.data), s.count, static_cast<float>(value));
        return;
    }
    forEachOffset(s.shape, s.strides, [&](std::int64_t offset) { store(s.data, s.dataType, offset, value); });
}

void MultiArray::copyValues(const MultiArray& source) const {
    if (!storage_ || !source.storage_) nullArray();
    auto& destination = *storage_;
    const auto& from = *source.storage_;
    // Only the counts have to match, not the shapes: a [2, 3] array can be copied into a [6] one,
    // element by element in row-major order.
    if (destination.count != from.count) {
        throw ModelError(ModelError::Code::invalidArray, "Cannot copy the " + std::to_string(from.count) +
                                                             " elements of a multi-array of shape " +
                                                             shapeText(from.shape) + " into one of shape " +
                                                             shapeText(destination.shape));
    }
    if (destination.count == 0 || isSameObject(source)) return;
    // The bytes can move as one block only when the layout and the type agree. memmove is needed
    // because two separate arrays may wrap overlapping memory.
    if (destination.contiguous && from.contiguous && destination.dataType == from.dataType) {
        std::memmove(destination.data, from.data, static_cast<std::size_t>(from.count) * elementSize(from.dataType));
        return;
    }
    // An element-wise copy between overlapping memory would read values it already
    // overwrote: go through a private copy of the source then.
    auto bytesOf = [](const Storage& s) {
        // The same sum as storageExtent. It needs no test for empty arrays, as those have already
        // returned above.
        std::int64_t extent = 1;
        for (std::size_t k = 0; k < s.shape.size(); ++k) extent += (s.shape[k] - 1) * s.strides[k];
        return extent * static_cast<std::int64_t>(elementSize(s.dataType));
    };
    auto* dBegin = static_cast<const char*>(destination.data);
    auto* sBegin = static_cast<const char*>(from.data);
    // Compares the two half-open byte ranges. Arrays that interleave without sharing an element
    // also count as overlapping, which costs an extra copy but does not change the result.
    bool overlaps = dBegin < sBegin + bytesOf(from) && sBegin < dBegin + bytesOf(destination);
    if (overlaps) {
        // Recurses once at most: the clone lives in newly allocated memory, so the second call
        // finds no overlap.
        copyValues(source.clone());
        return;
    }
    // forEachOffset drives a callback and cannot step two arrays together. The source offsets are
    // therefore listed first, and next pairs the nth destination element with the nth source
    // element.
    std::vector<std::int64_t> sourceOffsets;
    sourceOffsets.reserve(static_cast<std::size_t>(from.count));
    forEachOffset(from.shape, from.strides, [&](std::int64_t offset) { sourceOffsets.push_back(offset); });
    std::size_t next = 0;
    if (destination.dataType == MultiArrayDataType::float32 && from.dataType == MultiArrayDataType::float32) {
        auto* out = static_cast<float*>(destination.data);
        const auto* in = static_cast<const float*>(from.data);
        forEachOffset(destination.shape, destination.strides,
                      [&](std::int64_t offset) { out[offset] = in[sourceOffsets[next++]]; });
        return;
    }
    forEachOffset(destination.shape, destination.strides, [&](std::int64_t offset) {
        store(destination.data, destination.dataType, offset, load(from.data, from.dataType, sourceOffsets[next++]));
    });
}

MultiArray MultiArray::clone() const {
    if (!storage_) nullArray();
    // The new array has strides without padding, so gaps in the source are not carried over.
    MultiArray copy(storage_->shape, storage_->dataType);
    copy.copyValues(*this);
    return copy;
}

std::vector<float> MultiArray::toFloatVector() const {
    if (!storage_) nullArray();
    const auto& s = *storage_;
    std::vector<float> values;
    values.reserve(static_cast<std::size_t>(s.count));
    forEachOffset(s.shape, s.strides, [&](std::int64_t offset) {
        // Wider types are rounded to float here: the int32 value 16777217 comes out as 16777216.
        values.push_back(static_cast<float>(load(s.data, s.dataType, offset)));
    });
    return values;
}

std::string MultiArray::shapeText(const Shape& shape) {
    std::string text = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (k > 0) text += ", ";
        text += std::to_string(shape[k]);
    }
    return text + "]";
}

}  // namespace ml
