/*
 * Shifts and scales float tensors to normalise them. Layer norm measures mean and variance from
 * the input itself and works on contiguous rows; when the chosen axes are not the last ones, the
 * data is transposed into a temporary, normalised there and transposed back. Batch norm measures
 * nothing: it takes the statistics of each channel from the caller and applies one linear map per
 * channel.
 */
#include "Platform/ML/MIL/Kernels/Normalization.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "Platform/ML/MIL/Kernels/DataMovement.hpp"

namespace ml::mil::kernels {

namespace {

// Normalises rows of `inner` elements (the trailing axes).
void layerNormRows(const float* x, std::int64_t rows, std::int64_t inner, const float* gamma, const float* beta,
                   float epsilon, float* out) {
    // dst may be src, as mean and scale are final before the first write and an output needs only
    // its own input. The row [1, 3] with epsilon 0 has mean 2 and variance 1, and becomes [-1, 1]
    // before gamma and beta.
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* src = x + r * inner;
        float* dst = out + r * inner;
        // Two passes: the mean first, then the centred squares, which stays accurate when the
        // mean is large against the spread.
        float sum = 0.0f;
        for (std::int64_t i = 0; i < inner; ++i) sum += src[i];
        const float mean = sum / static_cast<float>(inner);
        float squares = 0.0f;
        for (std::int64_t i = 0; i < inner; ++i) {
            const float d = src[i] - mean;
            squares += d * d;
        }
        const float scale = 1.0f / std::sqrt(squares / static_cast<float>(inner) + epsilon);
        if (gamma && beta) {
            for (std::int64_t i = 0; i < inner; ++i) dst[i] = (src[i] - mean) * scale * gamma[i] + beta[i];
        } else if (gamma) {
            for (std::int64_t i = 0; i < inner; ++i) dst[i] = (src[i] - mean) * scale * gamma[i];
        } else if (beta) {
            for (std::int64_t i = 0; i < inner; ++i) dst[i] = (src[i] - mean) * scale + beta[i];
        } else {
            for (std::int64_t i = 0; i < inner; ++i) dst[i] = (src[i] - mean) * scale;
        }
    }
}

}  // namespace

void layerNorm(const float* x, const Dims& dims, const std::vector<std::size_t>& axes, const float* gamma,
               const float* beta, float epsilon, float* out) {
    const std::size_t rank = dims.size();
    // Sorting makes the caller's axis order irrelevant, puts repeats side by side for the check,
    // and is what binary_search needs below.
    std::vector<std::size_t> sorted = axes;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i)
        if (sorted[i] >= rank || (i && sorted[i] == sorted[i - 1])) throw KernelError("bad layer_norm axes");
    bool trailing = true;
    // For rank 4, axes {2, 3} pass because they equal 4 - 2 + i; {1, 3} fail at i = 0.
    for (std::size_t i = 0; i < sorted.size(); ++i)
        if (sorted[i] != rank - sorted.size() + i) trailing = false;
    std::int64_t inner = 1;
    for (auto a : sorted) inner *= dims[a];
    const std::int64_t total = elementCount(dims);
    // Nothing to write, and leaving here keeps a zero inner out of the divisions below.
    if (total == 0) return;
    if (inner == 0) return;
    if (trailing) {
        layerNormRows(x, total / inner, inner, gamma, beta, epsilon, out);
        return;
    }
    // Other axes: move the normalised axes last (in their own order), normalise, move back.
    std::vector<std::size_t> perm;
    // For dims [2, 3, 4] and axis 0, perm is [1, 2, 0], the moved shape [3, 4, 2] and the inverse
    // [2, 0, 1].
    for (std::size_t d = 0; d < rank; ++d)
        if (!std::binary_search(sorted.begin(), sorted.end(), d)) perm.push_back(d);
    perm.insert(perm.end(), sorted.begin(), sorted.end());
    std::vector<float> moved(static_cast<std::size_t>(total));
    const Dims movedDims = transpose(x, dims, perm, moved.data(), sizeof(float));
    layerNormRows(moved.data(), total / inner, inner, gamma, beta, epsilon, moved.data());
    std::vector<std::size_t> inverse(rank);
    for (std::size_t k = 0; k < rank; ++k) inverse[perm[k]] = k;
    transpose(moved.data(), movedDims, inverse, out, sizeof(float));
}

void batchNorm(const float* x, const Dims& dims, const float* mean, const float* variance, const float* gamma,
               const float* beta, float epsilon, float* out) {
    if (dims.size() < 2) throw KernelError("batch_norm needs x of rank 2 or more");
    const std::int64_t batch = dims[0], channels = dims[1];
    // The max avoids a division by zero when there are no batches or channels.
    const std::int64_t inner = elementCount(dims) / std::max<std::int64_t>(batch * channels, 1);
    for (std::int64_t c = 0; c < channels; ++c) {
        // Folds the formula into one multiply and one add: mean 2, variance 4, epsilon 0, gamma 3
        // and beta 1 give scale 1.5 and shift -2, so x = 4 maps to 4.
        const float scale = (gamma ? gamma[c] : 1.0f) / std::sqrt(variance[c] + epsilon);
        const float shift = (beta ? beta[c] : 0.0f) - mean[c] * scale;
        for (std::int64_t n = 0; n < batch; ++n) {
            const float* src = x + (n * channels + c) * inner;
            float* dst = out + (n * channels + c) * inner;
            for (std::int64_t i = 0; i < inner; ++i) dst[i] = src[i] * scale + shift;
        }
    }
}

}  // namespace ml::mil::kernels
