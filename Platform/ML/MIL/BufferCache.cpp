/*
 * Recycles large aligned blocks through process-wide free lists keyed by rounded size. take pops a
 * block from the list for its size or allocates a new one; give pushes it back while the total
 * allows, else frees it. The byte count passed to give picks the list, so a wrong one would later
 * hand out a block of the wrong size.
 */
#include "Platform/ML/MIL/BufferCache.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace ml::mil {

namespace {

struct Kept {
    std::mutex mutex;  // guards blocks and bytes; held only to move a pointer in or out
    std::map<std::size_t, std::vector<void*>> blocks;  // by rounded size
    std::size_t bytes = 0;
};

Kept& kept() {
    // Never destroyed: tensors released by other static objects at exit still hand blocks back.
    static Kept* instance = new Kept();
    return *instance;
}

// Relaxed order is enough, since the flag publishes no other data.
std::atomic<bool> poison{false};

void* handedOut(void* block, std::size_t rounded) {
    if (poison.load(std::memory_order_relaxed)) std::memset(block, 0xFF, rounded);
    return block;
}

bool keepable(std::size_t rounded) {
    return rounded >= BufferCache::minimumBytes && rounded <= BufferCache::maximumBytes;
}

}  // namespace

std::size_t BufferCache::roundedSize(std::size_t bytes) {
    // Without this the addition below could wrap and yield a tiny block for a huge request.
    if (bytes > static_cast<std::size_t>(-1) - alignment) throw std::bad_alloc();
    // 100 bytes become (100 + 63) / 64 * 64 = 128; zero stays 0 here and is raised to 64 below.
    const std::size_t rounded = (bytes + alignment - 1) / alignment * alignment;
    return rounded == 0 ? alignment : rounded;
}

void* BufferCache::take(std::size_t bytes) {
    const std::size_t rounded = roundedSize(bytes);
    if (keepable(rounded)) {
        Kept& cache = kept();
        std::lock_guard lock(cache.mutex);
        auto found = cache.blocks.find(rounded);
        if (found != cache.blocks.end() && !found->second.empty()) {
            void* block = found->second.back();
            found->second.pop_back();
            cache.bytes -= rounded;
            return handedOut(block, rounded);
        }
    }
    void* block = std::aligned_alloc(alignment, rounded);
    if (block == nullptr) throw std::bad_alloc();
    return handedOut(block, rounded);
}

void BufferCache::give(void* block, std::size_t bytes) {
    if (block == nullptr) return;
    const std::size_t rounded = roundedSize(bytes);
    if (keepable(rounded)) {
        Kept& cache = kept();
        std::lock_guard lock(cache.mutex);
        // Blocks already kept are not evicted to make room; the new one is freed instead.
        if (cache.bytes + rounded <= capacityBytes) {
            cache.blocks[rounded].push_back(block);
            cache.bytes += rounded;
            return;
        }
    }
    std::free(block);
}

std::size_t BufferCache::keptBytes() {
    Kept& cache = kept();
    std::lock_guard lock(cache.mutex);
    return cache.bytes;
}

void BufferCache::setPoisonForTesting(bool on) { poison.store(on, std::memory_order_relaxed); }

void BufferCache::clear() {
    std::map<std::size_t, std::vector<void*>> blocks;
    {
        Kept& cache = kept();
        std::lock_guard lock(cache.mutex);
        // Swapped out under the lock and freed after its release, so other threads do not wait for
        // the frees.
        blocks.swap(cache.blocks);
        cache.bytes = 0;
    }
    for (auto& [size, list] : blocks)
        for (void* block : list) std::free(block);
}

}  // namespace ml::mil
