/*
 * Keeps free multi-arrays in lists inside a hash map guarded by one mutex. rent takes from the end
 * of a list and recycle appends to it, while preallocate fills a list ahead of use. The lock
 * covers only the map and list access.
 */
#include "Sonvale/TTS/Kokoro/Pipeline/Inference/MultiArrayPool.hpp"

#include <cstring>

#include "Platform/DSP/Vector.hpp"

namespace sonvale {

namespace {

std::size_t bytesPerElement(ml::MultiArrayDataType type) {
    switch (type) {
        case ml::MultiArrayDataType::float16: return 2;
        case ml::MultiArrayDataType::int8: return 1;
        case ml::MultiArrayDataType::float64: return 8;
        default: return 4;
    }
}

}  // namespace

std::size_t MultiArrayKeyHash::operator()(const MultiArrayKey& key) const noexcept {
    std::size_t hash = std::hash<int>{}(key.dataTypeRawValue);
    // Multiplication binds tighter than the xor, so the order of dimensions affects the hash. A
    // collision costs only time, because key equality compares the type and the full shape.
    for (auto dimension : key.shape) hash = hash * 1000003u ^ std::hash<std::int64_t>{}(dimension);
    return hash;
}

void MultiArrayPool::zero(const ml::MultiArray& array) {
    if (!array || array.count() == 0) return;
    // Pool arrays are made contiguous, so the element storage is one block.
    auto count = static_cast<std::size_t>(array.storageExtent());
    if (array.dataType() == ml::MultiArrayDataType::float32) {
        dsp::clear(array.data<float>(), count);
    } else {
        std::memset(array.dataPointer(), 0, count * bytesPerElement(array.dataType()));
    }
}

ml::MultiArray MultiArrayPool::rent(const ml::Shape& shape, ml::MultiArrayDataType dataType, bool zeroFill) {
    ml::MultiArray array;
    {
        std::lock_guard lock(mutex_);
        auto found = storage_.find(MultiArrayKey(dataType, shape));
        // A list emptied by earlier rents stays in the map, so finding the key does not mean an
        // array is free.
        if (found != storage_.end() && !found->second.empty()) {
            array = std::move(found->second.back());
            found->second.pop_back();
        }
    }
    if (!array) array = ml::MultiArray(shape, dataType);
    // Without zeroFill a reused array keeps its old contents, and the caller must overwrite
    // whatever it relies on.
    if (zeroFill) zero(array);
    return array;
}

void MultiArrayPool::recycle(ml::MultiArray array, bool zeroFill) {
    if (!array) return;
    if (zeroFill) zero(array);
    // The key has to be built before the array is moved into the list.
    MultiArrayKey key(array.dataType(), array.shape());
    std::lock_guard lock(mutex_);
    storage_[key].push_back(std::move(array));
}

// Counts, makes the arrays without the lock, then counts again. With a count of 4 and one array
// free, it makes 3; if two others come back meanwhile, it adds 1 and drops 2.
void MultiArrayPool::preallocate(const ml::Shape& shape, ml::MultiArrayDataType dataType, int count, bool zeroFill) {
    if (count <= 0) return;
    MultiArrayKey key(dataType, shape);
    std::size_t have = 0;
    {
        std::lock_guard lock(mutex_);
        auto found = storage_.find(key);
        if (found != storage_.end()) have = found->second.size();
    }
    if (have >= static_cast<std::size_t>(count)) return;
    std::vector<ml::MultiArray> made;
    for (std::size_t i = have; i < static_cast<std::size_t>(count); ++i) {
        ml::MultiArray array(shape, dataType);  // a failure drops what this call made
        if (zeroFill) zero(array);
        made.push_back(std::move(array));
    }
    std::lock_guard lock(mutex_);
    auto& list = storage_[key];
    // Another caller may have returned arrays meanwhile; top up to `count`, no further.
    for (auto& array : made) {
        if (list.size() >= static_cast<std::size_t>(count)) break;
        list.push_back(std::move(array));
    }
}

// Rented arrays are not counted, and the number can be out of date once the lock is released.
std::size_t MultiArrayPool::freeCount(const ml::Shape& shape, ml::MultiArrayDataType dataType) const {
    std::lock_guard lock(mutex_);
    auto found = storage_.find(MultiArrayKey(dataType, shape));
    return found == storage_.end() ? 0 : found->second.size();
}

}  // namespace sonvale
