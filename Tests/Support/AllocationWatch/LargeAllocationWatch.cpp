/*
 * Replaces the program's global allocation functions so that large requests can be counted while a
 * watch is open. The operators pass through one allocate function, which compares the size with a
 * shared threshold and raises a shared counter. Both are process-wide atomics, so allocations on
 * other threads count too.
 */
#include "Tests/Support/AllocationWatch/LargeAllocationWatch.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// 0 while no watch is open: every allocation is at least one byte, so none counts.
std::atomic<std::size_t> threshold{0};
std::atomic<std::size_t> counted{0};

// The size is compared as requested and before memory is obtained, so a request that then fails
// has been counted as well.
void* allocate(std::size_t size, std::size_t alignment) {
    const std::size_t least = threshold.load(std::memory_order_relaxed);
    if (least != 0 && size >= least) counted.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be taken for exhaustion below, while operator new
    // must return a non-null pointer.
    if (size == 0) size = 1;
    void* block = nullptr;
    // The plain forms pass 0 and come here. Larger alignments meet posix_memalign's demand for a
    // power of two that is a multiple of the pointer size.
    if (alignment <= alignof(std::max_align_t)) {
        block = std::malloc(size);
    } else if (::posix_memalign(&block, alignment, size) != 0) {
        block = nullptr;
    }
    if (!block) throw std::bad_alloc();
    return block;
}

}  // namespace

namespace testsupport {

LargeAllocationWatch::LargeAllocationWatch(std::size_t atLeastBytes) {
    // Reset before the threshold opens the watch, so that no allocation counted by it is wiped.
    counted.store(0);
    threshold.store(atLeastBytes == 0 ? 1 : atLeastBytes);
}

// The counter keeps its value until the next watch resets it.
LargeAllocationWatch::~LargeAllocationWatch() { threshold.store(0); }

std::size_t LargeAllocationWatch::count() const { return counted.load(); }

}  // namespace testsupport

// Every form of the global allocation functions, so that each pair of new and delete meets
// the same allocator (the nothrow and array forms of the library call these).
void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate(size, std::size_t(alignment)); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate(size, std::size_t(alignment)); }
// This form reports failure by null, so the exception must not leave it.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, 0);
    } catch (...) {
        return nullptr;
    }
}
// free takes blocks from both malloc and posix_memalign, and null, so the size and alignment
// arguments of the other forms can be ignored.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
