/*
 * Hands three single-precision, row-major products to cblas. Beta is 0 in each call, so the old
 * contents of the output do not count. Empty shapes are settled before the library is called: an
 * output without elements returns at once, and an inner dimension of zero writes zeros, the value
 * of an empty sum.
 */
#include "Platform/DSP/Matrix.hpp"

#include <cblas.h>

#include "Platform/DSP/Vector.hpp"

namespace dsp {

void matrixVectorMultiply(const float* matrix, std::size_t rows, std::size_t columns, const float* vector,
                          float* result) {
    if (rows == 0) return;
    if (columns == 0) {
        clear(result, rows);
        return;
    }
    cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<blasint>(rows), static_cast<blasint>(columns), 1.0f, matrix,
                static_cast<blasint>(columns), vector, 1, 0.0f, result, 1);
}

void matrixMultiply(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t k) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        clear(c, m * n);
        return;
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<blasint>(m), static_cast<blasint>(n),
                static_cast<blasint>(k), 1.0f, a, static_cast<blasint>(k), b, static_cast<blasint>(n), 0.0f, c,
                static_cast<blasint>(n));
}

void matrixMultiplyTransposedB(const float* a, const float* b, float* c, std::size_t m, std::size_t n,
                               std::size_t k) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        clear(c, m * n);
        return;
    }
    // B is stored n x k, so its row step is k here, not n as in matrixMultiply. With m = 2, n = 3,
    // k = 4, b holds 3 rows of 4 floats and c receives 2 rows of 3.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(m), static_cast<blasint>(n),
                static_cast<blasint>(k), 1.0f, a, static_cast<blasint>(k), b, static_cast<blasint>(k), 0.0f, c,
                static_cast<blasint>(n));
}

}  // namespace dsp
