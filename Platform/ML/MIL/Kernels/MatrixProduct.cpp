/*
 * Multiplies row-major float matrices by handing the work to cblas_sgemm. The shape logic sits in
 * plan, which both matmulDims and matmul call, so the announced shape and the computed layout
 * follow the same rules. matmul then walks the broadcast batch axes that could not be folded and
 * issues one gemm per position; linear instead seeds the output with the bias and lets gemm add to
 * it. The caller must provide out at its full size.
 */
#include "Platform/ML/MIL/Kernels/MatrixProduct.hpp"

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace ml::mil::kernels {

namespace {

// Narrows to the BLAS integer type, throwing where a plain cast would change a large value.
blasint blas(std::int64_t v) {
    if (v > std::numeric_limits<blasint>::max()) throw KernelError("matrix dimension too large for BLAS");
    return static_cast<blasint>(v);
}

struct MatmulPlan {
    Dims batchDims, xBatch, yBatch;  // broadcast batch axes, and each operand's padded to them
    std::int64_t m = 0, n = 0, k = 0;
    bool xVector = false, yVector = false;
};

// A rank-1 x becomes [1, k] and a rank-1 y becomes [k, 1], with their transpose flags dropped. For
// x [8, 5, 16] and y [16, 32] this gives m 5, k 16, n 32, batchDims [8], xBatch [8] and yBatch
// [1].
MatmulPlan plan(const Dims& xDims, bool transposeX, const Dims& yDims, bool transposeY) {
    if (xDims.empty() || yDims.empty()) throw KernelError("matmul needs operands of rank 1 or more");
    MatmulPlan p;
    Dims x = xDims, y = yDims;
    if (x.size() == 1) {
        p.xVector = true;
        x.insert(x.begin(), 1);
        transposeX = false;
    }
    if (y.size() == 1) {
        p.yVector = true;
        y.push_back(1);
        transposeY = false;
    }
    const std::int64_t xr = x[x.size() - 2], xc = x.back();
    const std::int64_t yr = y[y.size() - 2], yc = y.back();
    p.m = transposeX ? xc : xr;
    p.k = transposeX ? xr : xc;
    const std::int64_t ky = transposeY ? yc : yr;
    p.n = transposeY ? yr : yc;
    if (p.k != ky)
        throw KernelError("matmul inner dimensions differ: " + dimsText(xDims) + " and " + dimsText(yDims));
    p.xBatch.assign(x.begin(), x.end() - 2);
    p.yBatch.assign(y.begin(), y.end() - 2);
    p.batchDims = broadcastShapes(p.xBatch, p.yBatch);
    const std::size_t rank = p.batchDims.size();
    p.xBatch.insert(p.xBatch.begin(), rank - p.xBatch.size(), 1);
    p.yBatch.insert(p.yBatch.begin(), rank - p.yBatch.size(), 1);
    return p;
}

}  // namespace

void gemm(bool transposeA, bool transposeB, std::int64_t m, std::int64_t n, std::int64_t k, const float* a,
          const float* b, float beta, float* out) {
    if (m == 0 || n == 0) return;
    // An empty sum is zero, so beta 0 clears out and beta 1 leaves it as it is.
    if (k == 0) {
        if (beta == 0.0f) std::memset(out, 0, static_cast<std::size_t>(m * n) * sizeof(float));
        return;
    }
    // A leading dimension is the stored row length, so a transposed a, held as [k, m], passes m.
    cblas_sgemm(CblasRowMajor, transposeA ? CblasTrans : CblasNoTrans, transposeB ? CblasTrans : CblasNoTrans,
                blas(m), blas(n), blas(k), 1.0f, a, blas(transposeA ? m : k), b, blas(transposeB ? k : n), beta, out,
                blas(n));
}

void linear(const float* x, std::int64_t rows, std::int64_t dIn, const float* weight, std::int64_t dOut,
            const float* bias, float* out) {
    if (bias) {
        for (std::int64_t r = 0; r < rows; ++r) std::memcpy(out + r * dOut, bias, static_cast<std::size_t>(dOut) * sizeof(float));
    }
    gemm(false, true, rows, dOut, dIn, x, weight, bias ? 1.0f : 0.0f, out);
}

Dims matmulDims(const Dims& xDims, bool transposeX, const Dims& yDims, bool transposeY) {
    const MatmulPlan p = plan(xDims, transposeX, yDims, transposeY);
    Dims out = p.batchDims;
    if (!p.xVector) out.push_back(p.m);
    if (!p.yVector) out.push_back(p.n);
    return out;
}

void matmul(const float* x, const Dims& xDims, bool transposeX, const float* y, const Dims& yDims, bool transposeY,
            float* out) {
    const MatmulPlan p = plan(xDims, transposeX, yDims, transposeY);
    // plan worked on its own copies of the flags, so the reset for vectors is repeated here.
    if (p.xVector) transposeX = false;
    if (p.yVector) transposeY = false;
    std::size_t rank = p.batchDims.size();
    const std::int64_t xSize = p.m * p.k, ySize = p.k * p.n, outSize = p.m * p.n;
    // The trailing batch axes along which y stays the same (a shared right operand, or the
    // query heads of one key-value head in grouped attention): x's rows for them follow each
    // other, as do the result's, so they fold into the rows of one product that reads y once.
    std::int64_t folded = 1;
    // With x [8, 5, 16] and y [16, 32], folded becomes 8 and one 40-row product replaces eight. A
    // transposed x is stored as [k, m] per batch, so its logical rows are not contiguous and
    // cannot be stacked.
    if (!transposeX) {
        while (rank > 0 && p.yBatch[rank - 1] == 1) folded *= p.batchDims[--rank];
    }
    const Dims xStrides = contiguousStrides(p.xBatch), yStrides = contiguousStrides(p.yBatch);
    const std::int64_t batches = elementCount(Dims(p.batchDims.begin(), p.batchDims.begin() + static_cast<std::ptrdiff_t>(rank)));
    Dims index(rank, 0);
    for (std::int64_t b = 0; b < batches; ++b) {
        std::int64_t xi = 0, yi = 0;
        for (std::size_t d = 0; d < rank; ++d) {
            // Size-1 axes add no offset, so the same matrix is read again along them.
            if (p.xBatch[d] != 1) xi += index[d] * xStrides[d];
            if (p.yBatch[d] != 1) yi += index[d] * yStrides[d];
        }
        gemm(transposeX, transposeY, folded * p.m, p.n, p.k, x + xi * xSize, y + yi * ySize, 0.0f,
             out + b * folded * outSize);
        // Counts up with the last axis fastest, which matches b and so the order of results in
        // out.
        for (std::size_t d = rank; d-- > 0;) {
            if (++index[d] < p.batchDims[d]) break;
            index[d] = 0;
        }
    }
}

}  // namespace ml::mil::kernels
