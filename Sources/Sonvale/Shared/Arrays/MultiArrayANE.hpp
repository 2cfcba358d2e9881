#pragma once
// Neural-Engine helpers on any multi-array.

#include "Platform/ML/MultiArray.hpp"

namespace sonvale {

/// True when the array's data pointer is a multiple of 64.
bool isANEAligned(const ml::MultiArray& array);
/// As ANEMemoryUtils::prefetchForANE.
void prefetchForANE(const ml::MultiArray& array);
/// As ANEOptimizer::prefetchToNeuralEngine.
void prefetchToNeuralEngine(const ml::MultiArray& array);

}  // namespace sonvale
