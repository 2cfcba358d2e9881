#pragma once
// An aligned-array pool keyed by text, shared by the stages that own one (voice activity
// detection, the diarizers' managers, model sets, segmentation, embedding and PLDA stages).
// The pool does not lend exclusively: every request with the same key, shape and type gets
// the same array, whatever its holders left in it.

#include <cstdint>
#include <iterator>
#include <mutex>
#include <ranges>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/ML/MultiArray.hpp"

namespace sonvale {

class ANEMemoryOptimizer {
public:
    static constexpr int aneAlignment = 64;
    static constexpr int aneTileSize = 16;

    ANEMemoryOptimizer() = default;

    /// A zero-filled aligned array. Any failure is DiarizerError.memoryAllocationFailed.
    ml::MultiArray createAlignedArray(const ml::Shape& shape, ml::MultiArrayDataType dataType);
    /// The pooled array under the key when it has this shape and type; otherwise a new
    /// zero-filled one that replaces the entry. Throws DiarizerError.memoryAllocationFailed
    /// and then leaves the pool as it was.
    ml::MultiArray getPooledBuffer(const std::string& key, const ml::Shape& shape, ml::MultiArrayDataType dataType);
    /// Stores a new zero-filled array under the key, replacing any entry.
    void initializePooledBuffer(const std::string& key, const ml::Shape& shape, ml::MultiArrayDataType dataType);
    /// Drops every pooled array (holders elsewhere keep theirs).
    void clearBufferPool();
    /// Number of keys in the pool.
    std::size_t pooledBufferCount() const;

    /// Copies floats into a float32 array from logical element `offset` on: as many as fit
    /// (the destination's element count minus the offset). With `pad`, the elements after
    /// the copied ones are set to zero. A destination of another type is left unchanged.
    /// Elements are addressed by logical index, so padded rows are skipped; an offset
    /// beyond the destination copies nothing.
    void optimizedCopy(std::span<const float> source, const ml::MultiArray& destination, std::int64_t offset = 0,
                       bool pad = false) const;
    /// The same for any sequence of floats that is not laid out in one block.
    template <std::ranges::input_range Range>
        requires(!std::convertible_to<const Range&, std::span<const float>>)
    void optimizedCopy(const Range& source, const ml::MultiArray& destination, std::int64_t offset = 0,
                       bool pad = false) const {
        std::vector<float> block;
        if constexpr (std::ranges::sized_range<Range>) {
            block.reserve(static_cast<std::size_t>(std::ranges::size(source)));
        }
        for (const auto& value : source) block.push_back(static_cast<float>(value));
        optimizedCopy(std::span<const float>(block), destination, offset, pad);
    }

    /// A view with the optimal strides of its shape. Throws DiarizerError.invalidArrayBounds
    /// when offset + its elements exceed the source's.
    ml::MultiArray createZeroCopyView(const ml::MultiArray& source, const ml::Shape& shape, std::int64_t offset) const;

private:
    mutable std::mutex bufferLock;  // guards bufferPool; the arrays themselves are not guarded
    std::unordered_map<std::string, ml::MultiArray> bufferPool;
};

}  // namespace sonvale
