#pragma once
// Vector routines for the speaker database and the offline segmentation.

#include <span>
#include <vector>

namespace sonvale {

struct VDSPOperations {
    /// v / max(|v|, 1e-12); an empty or zero vector comes back unchanged.
    static std::vector<float> l2Normalize(std::span<const float> vector);
    /// ln(sum of e^x), computed around the maximum. Empty input, or only minus
    /// infinities, gives minus infinity; a plus infinity gives plus infinity.
    static float logSumExp(std::span<const float> values);
    /// One element per row: the row's dot product with the vector. Every row must have the
    /// vector's length (std::invalid_argument otherwise). An empty matrix gives an empty
    /// result; zero columns give zeros.
    static std::vector<float> matrixVectorMultiply(const std::vector<std::vector<float>>& matrix,
                                                   std::span<const float> vector);
};

}  // namespace sonvale
