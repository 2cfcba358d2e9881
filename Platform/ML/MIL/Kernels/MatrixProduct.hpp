#pragma once
// Matrix products over OpenBLAS sgemm: linear layers and numpy-style matmul.

#include <cstdint>

#include "Platform/ML/MIL/Kernels/Dims.hpp"

namespace ml::mil::kernels {

/// out[m, n] = sum_k a[m, k] * b[k, n] (row-major; with transposeA / transposeB the stored
/// matrices are [k, m] / [n, k]). beta 0: out is overwritten; beta 1: accumulated into.
void gemm(bool transposeA, bool transposeB, std::int64_t m, std::int64_t n, std::int64_t k, const float* a,
          const float* b, float beta, float* out);

/// out [rows, dOut] = x [rows, dIn] * weight[dOut, dIn]^T + bias (bias optional, nullptr).
void linear(const float* x, std::int64_t rows, std::int64_t dIn, const float* weight, std::int64_t dOut,
            const float* bias, float* out);

/// Output dimensions of numpy matmul with optional transposes of the last two axes of x
/// and y; a rank-1 operand is a row (x) or column (y) vector whose axis then disappears.
/// Throws KernelError when the inner dimensions or batch axes disagree.
Dims matmulDims(const Dims& xDims, bool transposeX, const Dims& yDims, bool transposeY);
void matmul(const float* x, const Dims& xDims, bool transposeX, const float* y, const Dims& yDims, bool transposeY,
            float* out);

}  // namespace ml::mil::kernels
