#include "Sonvale/Shared/Signal/VDSPOperations.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "Platform/DSP/Matrix.hpp"
#include "Platform/DSP/Vector.hpp"

namespace sonvale {

std::vector<float> VDSPOperations::l2Normalize(std::span<const float> vector) {
    std::vector<float> result(vector.begin(), vector.end());
    if (result.empty()) return result;
    float norm = std::sqrt(dsp::dot(vector.data(), vector.data(), vector.size()));
    if (std::isinf(norm)) {
        // Finite values can still square past the float range; measured as they are, they
        // would all be divided down to zero. Scaled by their largest magnitude first they
        // keep their direction. (A vector holding an infinity stays as it was handled.)
        float largest = 0;
        for (float value : vector) largest = std::max(largest, std::fabs(value));
        if (std::isfinite(largest)) {
            dsp::scale(result.data(), 1.0f / largest, result.data(), result.size());
            norm = std::sqrt(dsp::dot(result.data(), result.data(), result.size()));
        }
    }
    dsp::scale(result.data(), 1.0f / std::max(norm, 1e-12f), result.data(), result.size());
    return result;
}

float VDSPOperations::logSumExp(std::span<const float> values) {
    constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
    if (values.empty()) return minusInfinity;
    const float maximum = dsp::maxWithIndex(values.data(), values.size()).value;
    // Shifting by an infinite maximum would compute inf - inf = NaN: the sum of nothing but
    // zeros is minus infinity, and a single infinite term dominates.
    if (std::isinf(maximum)) return maximum;
    std::vector<float> shifted(values.size());
    dsp::addScalar(values.data(), -maximum, shifted.data(), shifted.size());
    dsp::exp(shifted.data(), shifted.data(), shifted.size());
    return maximum + std::log(dsp::sum(shifted.data(), shifted.size()));
}

std::vector<float> VDSPOperations::matrixVectorMultiply(const std::vector<std::vector<float>>& matrix,
                                                        std::span<const float> vector) {
    if (matrix.empty()) return {};
    const std::size_t rows = matrix.size();
    const std::size_t columns = vector.size();
    for (std::size_t r = 0; r < rows; ++r) {
        if (matrix[r].size() != columns) {
            throw std::invalid_argument("matrixVectorMultiply: row " + std::to_string(r) + " has " +
                                        std::to_string(matrix[r].size()) + " columns; the vector has " +
                                        std::to_string(columns));
        }
    }
    std::vector<float> result(rows, 0.0f);
    if (columns == 0) return result;
    std::vector<float> flat;
    flat.reserve(rows * columns);
    for (const auto& row : matrix) flat.insert(flat.end(), row.begin(), row.end());
    dsp::matrixVectorMultiply(flat.data(), rows, columns, vector.data(), result.data());
    return result;
}

}  // namespace sonvale
