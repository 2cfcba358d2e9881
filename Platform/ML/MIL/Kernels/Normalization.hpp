#pragma once
// Normalisation kernels: layer norm over any set of axes, batch norm over the channel axis.

#include <cstddef>
#include <vector>

#include "Platform/ML/MIL/Kernels/Dims.hpp"

namespace ml::mil::kernels {

/// y = (x - mean) / sqrt(var + epsilon) * gamma + beta, mean and (biased) variance taken over
/// `axes` (normalised, no repeats). gamma and beta (each optional, nullptr) hold one value
/// per element of the normalised axes, in row-major order of those axes.
void layerNorm(const float* x, const Dims& dims, const std::vector<std::size_t>& axes, const float* gamma,
               const float* beta, float epsilon, float* out);

/// y = (x - mean[c]) / sqrt(variance[c] + epsilon) * gamma[c] + beta[c] for x [N, C, ...];
/// gamma and beta optional (nullptr).
void batchNorm(const float* x, const Dims& dims, const float* mean, const float* variance, const float* gamma,
               const float* beta, float epsilon, float* out);

}  // namespace ml::mil::kernels
