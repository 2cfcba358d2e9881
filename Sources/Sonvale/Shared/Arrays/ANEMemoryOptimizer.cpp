/*
 * Hands out model input arrays, keeps some of them in a pool by key, and fills or views them.
 * Allocation goes through createAlignedArray, so failures reach callers as DiarizerError whether
 * the array is pooled or not. The methods that touch the pool take bufferLock, while copying and
 * viewing work only on their arguments and take no lock.
 */
#include "Sonvale/Shared/Arrays/ANEMemoryOptimizer.hpp"

#include <algorithm>

#include "Platform/DSP/Vector.hpp"
#include "Sonvale/Shared/DiarizerError.hpp"
#include "Sonvale/Shared/Arrays/ANEMemoryUtils.hpp"

namespace sonvale {

ml::MultiArray ANEMemoryOptimizer::createAlignedArray(const ml::Shape& shape, ml::MultiArrayDataType dataType) {
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    } catch (const std::exception&) {
        throw DiarizerError::memoryAllocationFailed();
    }
}

// A pooled array is reused only if shape and data type both match; otherwise a new one replaces it
// under the same key. A reused array is not cleared here, so callers must not count on zeros.
// Holding the lock through allocation keeps two threads from both creating the same key.
ml::MultiArray ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const ml::Shape& shape,
                                                   ml::MultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock);
    if (auto it = bufferPool.find(key); it != bufferPool.end()) {
        const auto& pooled = it->second;
        if (pooled.shape() == shape && pooled.dataType() == dataType) return pooled;
    }
    auto array = createAlignedArray(shape, dataType);
    // Reached only after allocation succeeded, so a throw leaves the earlier entry in place.
    bufferPool[key] = array;
    return array;
}

// Replaces the entry even when the existing one would fit, unlike getPooledBuffer.
void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const ml::Shape& shape,
                                                ml::MultiArrayDataType dataType) {
    std::lock_guard lock(bufferLock);
    auto array = createAlignedArray(shape, dataType);
    bufferPool[key] = std::move(array);
}

void ANEMemoryOptimizer::clearBufferPool() {
    // Declared outside the locked block so the old arrays are released after the lock is given up,
    // and other threads don't wait for that.
    std::unordered_map<std::string, ml::MultiArray> dropped;
    {
        std::lock_guard lock(bufferLock);
        dropped.swap(bufferPool);
    }
}

std::size_t ANEMemoryOptimizer::pooledBufferCount() const {
    std::lock_guard lock(bufferLock);
    return bufferPool.size();
}

// Offset and counts are in logical elements. With 10 elements, offset 4 and 3 source values,
// elements 4 to 6 are copied and, with pad, 7 to 9 are zeroed; 0 to 3 stay untouched. A source
// longer than the room is cut off, and a negative offset counts as 0. An empty or non-float32
// destination is left alone without an error.
void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, const ml::MultiArray& destination,
                                       std::int64_t offset, bool pad) const {
    if (!destination || destination.dataType() != ml::MultiArrayDataType::float32) return;
    const std::int64_t count = destination.count();
    // An offset past the end leaves no room rather than wrapping around to a huge count.
    const std::int64_t start = std::clamp<std::int64_t>(offset, 0, count);
    const std::int64_t room = count - start;
    const std::int64_t copyCount = std::min<std::int64_t>(room, static_cast<std::int64_t>(source.size()));
    const std::int64_t padEnd = pad ? count : start + copyCount;
    float* data = destination.data<float>();

    if (destination.isContiguous()) {
        dsp::copy(source.data(), data + start, static_cast<std::size_t>(copyCount));
        if (padEnd > start + copyCount) {
            dsp::clear(data + start + copyCount, static_cast<std::size_t>(padEnd - start - copyCount));
        }
        return;
    }
    // Padded rows: the logical elements are not one run of memory.
    for (std::int64_t i = 0; i < copyCount; ++i) data[destination.storageOffset(start + i)] = source[static_cast<std::size_t>(i)];
    // Does nothing without pad, because padEnd then equals start + copyCount.
    for (std::int64_t i = start + copyCount; i < padEnd; ++i) data[destination.storageOffset(i)] = 0.0f;
}

ml::MultiArray ANEMemoryOptimizer::createZeroCopyView(const ml::MultiArray& source, const ml::Shape& shape,
                                                      std::int64_t offset) const {
    if (ANEMemoryUtils::viewExceedsSource(source, offset, shape)) {
        throw DiarizerError::invalidArrayBounds();
    }
    try {
        return ANEMemoryUtils::createZeroCopyView(source, offset, shape);
    } catch (const ANEMemoryUtils::ANEMemoryError&) {
        // Bounds were checked above; this gives any ANEMemoryError from making the view the same
        // error type, while other exceptions pass through.
        throw DiarizerError::invalidArrayBounds();
    }
}

}  // namespace sonvale
