/*
 * Offers the alignment test and the two prefetch helpers as free functions; the prefetches forward
 * unchanged, while the test looks at the start address and not at strides or padding.
 */
#include "Sonvale/Shared/Arrays/MultiArrayANE.hpp"

#include <cstdint>

#include "Sonvale/Shared/Arrays/ANEMemoryUtils.hpp"
#include "Sonvale/Shared/Arrays/ANEOptimizer.hpp"

namespace sonvale {

bool isANEAligned(const ml::MultiArray& array) {
    return reinterpret_cast<std::uintptr_t>(array.dataPointer()) % ANEMemoryUtils::aneAlignment == 0;
}

void prefetchForANE(const ml::MultiArray& array) { ANEMemoryUtils::prefetchForANE(array); }

void prefetchToNeuralEngine(const ml::MultiArray& array) { ANEOptimizer::prefetchToNeuralEngine(array); }

}  // namespace sonvale
