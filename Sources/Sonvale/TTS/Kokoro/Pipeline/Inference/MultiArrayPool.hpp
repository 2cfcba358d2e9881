#pragma once
// A pool of reusable multi-arrays keyed by data type and shape, so that steady-state
// synthesis makes no new arrays: every chunk prediction rents its four inputs and returns
// them. Each key's free arrays form a stack (the last returned is handed out first). The pool
// only grows. Thread-safe: an array leaves the pool when it is rented, so no two callers
// ever hold the same one.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Platform/ML/MultiArray.hpp"
#include "Platform/ML/MultiArrayDataType.hpp"

namespace sonvale {

struct MultiArrayKey {
    int dataTypeRawValue = 0;
    std::vector<std::int64_t> shape;

    MultiArrayKey(ml::MultiArrayDataType dataType, const std::vector<std::int64_t>& dimensions)
        : dataTypeRawValue(static_cast<int>(dataType)), shape(dimensions) {}
    friend bool operator==(const MultiArrayKey&, const MultiArrayKey&) = default;
};

struct MultiArrayKeyHash {
    /// The raw value, then each dimension, without the number of dimensions.
    std::size_t operator()(const MultiArrayKey& key) const noexcept;
};

class MultiArrayPool {
public:
    /// The most recently returned free array of the key, or a new one; with zeroFill it is
    /// cleared before it is handed out. Throws when a new array cannot be made.
    ml::MultiArray rent(const ml::Shape& shape, ml::MultiArrayDataType dataType, bool zeroFill);
    /// Gives an array back (cleared first with zeroFill) under its own type and shape.
    void recycle(ml::MultiArray array, bool zeroFill);
    /// Tops the key's free list up to `count` arrays (nothing for count <= 0 or when it holds
    /// that many already). A failure to make an array leaves the list as it was.
    void preallocate(const ml::Shape& shape, ml::MultiArrayDataType dataType, int count, bool zeroFill);

    /// Free arrays of the key now.
    std::size_t freeCount(const ml::Shape& shape, ml::MultiArrayDataType dataType) const;

    /// Sets every element to zero.
    static void zero(const ml::MultiArray& array);

private:
    mutable std::mutex mutex_;  // guards storage_; arrays are made and cleared outside it
    std::unordered_map<MultiArrayKey, std::vector<ml::MultiArray>, MultiArrayKeyHash> storage_;
};

}  // namespace sonvale
