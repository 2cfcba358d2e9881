#pragma once
// Matrix products over OpenBLAS (the cblas header stays in the .cpp).

#include <cstddef>

namespace dsp {

/// result[r] = sum over c of matrix[r * columns + c] * vector[c], for a row-major matrix of
/// rows x columns (single precision, alpha 1, beta 0). result holds `rows` floats.
void matrixVectorMultiply(const float* matrix, std::size_t rows, std::size_t columns, const float* vector,
                          float* result);

/// C (m x n) = A (m x k) * B (k x n), all row-major.
void matrixMultiply(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t k);

/// C (m x n) = A (m x k) * transpose(B), where B is n x k; all row-major. Lets a row-major
/// table multiply a batch of row vectors without copying them into columns first.
void matrixMultiplyTransposedB(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t k);

}  // namespace dsp
