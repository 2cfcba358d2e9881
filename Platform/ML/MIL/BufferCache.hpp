#pragma once
// Memory blocks for the values of a prediction, kept for the next one. A prediction makes
// the same intermediate values each time; allocating them afresh asks the system for new
// pages every time (large blocks are mapped and unmapped by the allocator), and the first
// write to each page faults. Blocks handed back here go to the next request of the same
// size instead, already mapped.
//
// Bounded: only blocks between minimumBytes and maximumBytes are kept, at most
// capacityBytes in all; anything beyond goes back to the system at once. Safe from any
// thread (one short lock around the free lists).

#include <cstddef>

namespace ml::mil {

class BufferCache {
public:
    static constexpr std::size_t alignment = 64;
    // Smaller blocks come from the allocator's own free lists, which serve them well.
    static constexpr std::size_t minimumBytes = std::size_t{64} << 10;
    // A larger block is a weight or a value too rare to be worth keeping.
    static constexpr std::size_t maximumBytes = std::size_t{32} << 20;
    static constexpr std::size_t capacityBytes = std::size_t{128} << 20;

    /// `bytes` rounded up to the alignment (at least one alignment unit): the size a block
    /// is asked for, kept and given back with.
    static std::size_t roundedSize(std::size_t bytes);

    /// A block of roundedSize(bytes), aligned to `alignment`, with unspecified contents.
    /// Throws std::bad_alloc when memory runs out.
    static void* take(std::size_t bytes);
    /// Hands back a block from take() of the same `bytes`; nullptr is ignored.
    static void give(void* block, std::size_t bytes);

    /// Bytes kept for reuse now (for tests).
    static std::size_t keptBytes();
    /// While on, every block take() hands out is first filled with 0xFF bytes (NaN as
    /// floats, -1 as integers): a test then sees any element an operation forgot to write.
    static void setPoisonForTesting(bool on);
    /// Returns every kept block to the system.
    static void clear();
};

/// A scratch array of `count` elements from the cache, uninitialised, handed back when it goes.
template <typename T>
class ScratchBuffer {
public:
    explicit ScratchBuffer(std::size_t count)
        : bytes_(count * sizeof(T)), data_(static_cast<T*>(BufferCache::take(bytes_))) {}
    ~ScratchBuffer() { BufferCache::give(data_, bytes_); }
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;

    T* data() { return data_; }

private:
    std::size_t bytes_;
    T* data_;
};

}  // namespace ml::mil
