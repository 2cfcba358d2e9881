#pragma once
// Reductions over a set of axes, arg-max along one axis, and softmax.

#include <cstdint>
#include <vector>

#include "Platform/ML/MIL/Kernels/Dims.hpp"

namespace ml::mil::kernels {

enum class ReduceFunction { sum, mean, max, min };

/// Reduces x over `axes` (already normalised, any order, no repeats; empty = every axis).
/// Returns the dimensions of the result with the reduced axes set to 1.
Dims reduce(ReduceFunction function, const float* x, const Dims& dims, std::vector<std::size_t> axes, float* out);

/// Index of the largest value along `axis` (the first one wins ties); result dims are the
/// input's with that axis set to 1.
void argmax(const float* x, const Dims& dims, std::size_t axis, std::int32_t* out);
void argmin(const float* x, const Dims& dims, std::size_t axis, std::int32_t* out);

/// softmax along `axis`, with the maximum subtracted first; in place allowed.
void softmax(const float* x, const Dims& dims, std::size_t axis, float* out);

}  // namespace ml::mil::kernels
