#pragma once
// Counts the C++ heap allocations of at least a given size that the whole program makes while
// a watch is open: a copy of a long recording shows as one allocation of the recording's size,
// whichever component makes it. The program's global operator new is replaced for this
// (LargeAllocationWatch.cpp), so only a test program that watches links it.

#include <cstddef>

namespace testsupport {

class LargeAllocationWatch {
public:
    /// Starts counting allocations of `atLeastBytes` or more. One watch at a time.
    explicit LargeAllocationWatch(std::size_t atLeastBytes);
    ~LargeAllocationWatch();
    LargeAllocationWatch(const LargeAllocationWatch&) = delete;
    LargeAllocationWatch& operator=(const LargeAllocationWatch&) = delete;

    /// The allocations counted so far.
    std::size_t count() const;
};

}  // namespace testsupport
