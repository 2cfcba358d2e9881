#pragma once
// Bytes the heap holds for the program: small blocks and mapped large ones. Under a sanitizer
// the sanitizer's own allocator serves every allocation, and only it can say.

#include <malloc.h>

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUILLORA_SANITIZER_ALLOCATOR 1
#include <sanitizer/allocator_interface.h>
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILLORA_SANITIZER_ALLOCATOR 1
#include <sanitizer/allocator_interface.h>
#endif

namespace testsupport {

inline std::size_t heapInUse() {
#if QUILLORA_SANITIZER_ALLOCATOR
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

}  // namespace testsupport
