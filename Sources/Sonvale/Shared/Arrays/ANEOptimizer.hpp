#pragma once
// Aligned allocation with errors in the host's domain-and-code form, views, half-precision
// conversion and the compute-unit choice per model type. The recogniser's decoder and the
// shared array cache allocate through createANEAlignedArray.

#include "Platform/ML/ComputeUnits.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Sonvale/Shared/Arrays/ANEOptimizerError.hpp"

namespace sonvale {

struct ANEOptimizer {
    static constexpr int aneAlignment = 64;
    static constexpr int aneTileSize = 16;

    enum class ModelType { encoder, decoder, joint };

    /// An aligned array with the optimal strides; contents undefined. Throws
    /// ANEOptimizerError code -1: "Failed to allocate ANE-aligned memory" when memory cannot
    /// be had, "ANE memory allocation error: " + the underlying text for any other failure.
    static ml::MultiArray createANEAlignedArray(const ml::Shape& shape, ml::MultiArrayDataType dataType);
    /// The optimal strides of the shape; the data type does not change them.
    static ml::Shape calculateOptimalStrides(const ml::Shape& shape, ml::MultiArrayDataType dataType);
    /// cpuAndNeuralEngine for every model type.
    static ml::ComputeUnits optimalComputeUnits(ModelType modelType);
    /// A view with the optimal strides of its shape. Throws ANEOptimizerError code -2
    /// "View exceeds source array bounds" when offset + its elements exceed the source's.
    static ml::MultiArray createZeroCopyView(const ml::MultiArray& source, const ml::Shape& shape, std::int64_t offset);
    /// Reads the first and the last element of a non-empty array and discards them.
    static void prefetchToNeuralEngine(const ml::MultiArray& array);
    /// A float16 array of the same shape holding the input's values in half precision,
    /// element for element by logical index. Throws ANEOptimizerError code -3 "Input must
    /// be float32" for any other input type; allocation errors pass through.
    static ml::MultiArray convertToFloat16(const ml::MultiArray& input);
};

}  // namespace sonvale
