/*
 * Collapses or normalises float tensors along chosen axes. The kernels view the data as [outer,
 * extent, inner] around one axis and scan it in memory order, keeping a running value for each
 * inner position. reduce repeats that step per axis, feeding each result into the next, while the
 * arg-reductions and softmax handle a single axis in one call.
 */
#include "Platform/ML/MIL/Kernels/Reduction.hpp"

#include "Platform/ML/MIL/Kernels/Exponential.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace ml::mil::kernels {

namespace {

// Reduces one axis of a contiguous array: [outer, extent, inner] -> [outer, inner].
template <class Combine>
void reduceAxis(const float* x, const AxisSplit& s, float* out, float initial, Combine combine) {
    // combine gets the running value first and the new element second, an order the max and min
    // lambdas rely on for NaN. An extent of 0 leaves the row at initial.
    for (std::int64_t o = 0; o < s.outer; ++o) {
        float* row = out + o * s.inner;
        std::fill(row, row + s.inner, initial);
        const float* block = x + o * s.extent * s.inner;
        for (std::int64_t e = 0; e < s.extent; ++e) {
            const float* src = block + e * s.inner;
            for (std::int64_t i = 0; i < s.inner; ++i) row[i] = combine(row[i], src[i]);
        }
    }
}

// Tracks the best value and its position per inner column. better is asked only whether a later
// element beats the current best, so with a strict comparison the first of equal values keeps its
// index.
template <class Better>
void argReduce(const float* x, const Dims& dims, std::size_t axis, std::int32_t* out, Better better) {
    const AxisSplit s = splitAt(dims, normaliseAxis(static_cast<std::int64_t>(axis), dims.size()));
    // Element 0 seeds the search below, so at least one must exist.
    if (s.extent == 0) throw KernelError("arg-reduction over an empty axis");
    std::vector<float> best(static_cast<std::size_t>(s.inner));
    for (std::int64_t o = 0; o < s.outer; ++o) {
        const float* block = x + o * s.extent * s.inner;
        std::int32_t* index = out + o * s.inner;
        std::copy(block, block + s.inner, best.begin());
        std::fill(index, index + s.inner, 0);
        for (std::int64_t e = 1; e < s.extent; ++e) {
            const float* src = block + e * s.inner;
            for (std::int64_t i = 0; i < s.inner; ++i)
                if (better(src[i], best[i])) {
                    best[i] = src[i];
                    index[i] = static_cast<std::int32_t>(e);
                }
        }
    }
}

}  // namespace

// An empty axes list means a reduction over the whole tensor. The returned dims keep the rank,
// with size 1 at the reduced axes: [2, 3, 4] over {0, 2} goes through [2, 3, 1] to [1, 3, 1].
Dims reduce(ReduceFunction function, const float* x, const Dims& dims, std::vector<std::size_t> axes, float* out) {
    if (axes.empty())
        for (std::size_t i = 0; i < dims.size(); ++i) axes.push_back(i);
    // Brings repeats next to each other, so comparing neighbours finds them.
    std::sort(axes.begin(), axes.end());
    for (std::size_t i = 0; i < axes.size(); ++i)
        if (axes[i] >= dims.size() || (i && axes[i] == axes[i - 1])) throw KernelError("bad reduction axes");
    // Also the divisor for mean. Max and min have no meaningful result over zero elements, whereas
    // a sum gives 0.
    std::int64_t reducedCount = 1;
    for (auto a : axes) reducedCount *= dims[a];
    if (reducedCount == 0 && (function == ReduceFunction::max || function == ReduceFunction::min))
        throw KernelError("max/min reduction over an empty axis");

    // Reduce one axis at a time, innermost first; sums and maxima are associative, so the
    // order only changes rounding. Powers and logs are applied before the first and after
    // the last step.
    Dims current = dims;
    // Works on a copy, so x stays unchanged during the steps and out is written only at the end.
    std::vector<float> buffer(x, x + elementCount(dims));
    std::vector<float> next;
    for (std::size_t k = axes.size(); k-- > 0;) {
        const AxisSplit s = splitAt(current, axes[k]);
        next.assign(static_cast<std::size_t>(s.outer * s.inner), 0.0f);
        switch (function) {
        case ReduceFunction::max:
            // Negative infinity loses to or equals each number. A NaN b is taken at once, and a
            // NaN a then stays because b > a is false, so one NaN decides the result.
            reduceAxis(buffer.data(), s, next.data(), -std::numeric_limits<float>::infinity(),
                       [](float a, float b) { return std::isnan(b) || b > a ? b : a; });
            break;
        case ReduceFunction::min:
            reduceAxis(buffer.data(), s, next.data(), std::numeric_limits<float>::infinity(),
                       [](float a, float b) { return std::isnan(b) || b < a ? b : a; });
            break;
        default:
            reduceAxis(buffer.data(), s, next.data(), 0.0f, [](float a, float b) { return a + b; });
            break;
        }
        // Keeping the axis with size 1 instead of removing it leaves the remaining axis numbers
        // valid.
        current[axes[k]] = 1;
        buffer.swap(next);
    }
    const std::int64_t m = elementCount(current);
    // Sums are divided once, by the count over the reduced axes together; for [2, 3, 4] over {0,
    // 2} that is 8. A zero count yields 0 times infinity, which is NaN.
    if (function == ReduceFunction::mean) {
        const float scale = 1.0f / static_cast<float>(reducedCount);
        for (auto& v : buffer) v *= scale;
    }
    std::memcpy(out, buffer.data(), static_cast<std::size_t>(m) * sizeof(float));
    return current;
}

// The first NaN wins: in [1, NaN, 3] it replaces 1, and 3 cannot replace it because comparisons
// with NaN are false, so the index is 1.
void argmax(const float* x, const Dims& dims, std::size_t axis, std::int32_t* out) {
    argReduce(x, dims, axis, out, [](float candidate, float best) { return candidate > best || (std::isnan(candidate) && !std::isnan(best)); });
}

// Treats NaN as argmax does, so a NaN beats even the smallest number.
void argmin(const float* x, const Dims& dims, std::size_t axis, std::int32_t* out) {
    argReduce(x, dims, axis, out, [](float candidate, float best) { return candidate < best || (std::isnan(candidate) && !std::isnan(best)); });
}

// Subtracting the maximum first makes the largest exponent 0, so finite input cannot overflow.
// [1000, 1001] becomes [-1, 0], then about [0.368, 1] with total 1.368, and ends as [0.269,
// 0.731]. out may be x, as the maxima are taken before the first write to a slice.
void softmax(const float* x, const Dims& dims, std::size_t axis, float* out) {
    const AxisSplit s = splitAt(dims, axis);
    if (s.extent == 0) return;
    // With inner 1 each slice is contiguous, so the array form of exponential can be applied to it
    // directly.
    if (s.inner == 1) {
        for (std::int64_t o = 0; o < s.outer; ++o) {
            const float* row = x + o * s.extent;
            float* dst = out + o * s.extent;
            float m = row[0];
            for (std::int64_t e = 1; e < s.extent; ++e) m = std::max(m, row[e]);
            for (std::int64_t e = 0; e < s.extent; ++e) dst[e] = row[e] - m;
            exponential(dst, dst, s.extent);
            float total = 0.0f;
            for (std::int64_t e = 0; e < s.extent; ++e) total += dst[e];
            const float scale = 1.0f / total;
            for (std::int64_t e = 0; e < s.extent; ++e) dst[e] *= scale;
        }
        return;
    }
    // One maximum and one total per inner column, so the loops can walk memory in order instead of
    // striding down each column.
    std::vector<float> maxima(static_cast<std::size_t>(s.inner)), totals(static_cast<std::size_t>(s.inner));
    for (std::int64_t o = 0; o < s.outer; ++o) {
        const float* block = x + o * s.extent * s.inner;
        float* dst = out + o * s.extent * s.inner;
        std::copy(block, block + s.inner, maxima.begin());
        for (std::int64_t e = 1; e < s.extent; ++e)
            for (std::int64_t i = 0; i < s.inner; ++i) maxima[i] = std::max(maxima[i], block[e * s.inner + i]);
        std::fill(totals.begin(), totals.end(), 0.0f);
        for (std::int64_t e = 0; e < s.extent; ++e)
            for (std::int64_t i = 0; i < s.inner; ++i) {
                const float v = std::exp(block[e * s.inner + i] - maxima[i]);
                dst[e * s.inner + i] = v;
                totals[i] += v;
            }
        // From here totals holds the reciprocals, turning the final pass into multiplications.
        for (auto& t : totals) t = 1.0f / t;
        for (std::int64_t e = 0; e < s.extent; ++e)
            for (std::int64_t i = 0; i < s.inner; ++i) dst[e * s.inner + i] *= totals[i];
    }
}

}  // namespace ml::mil::kernels
