// Windowed reductions over the spatial axes of [N, C, *spatial] tensors: max_pool, avg_pool and
// l2_pool (the root of the window's sum of squares), with padding kinds and ceil mode.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

// One spatial axis of the pooling. The out field is the number of window positions, derived from
// the other fields by poolingAxes().
struct SpatialAxis {
    std::int64_t size = 0, kernel = 1, stride = 1, padBefore = 0, padAfter = 0, out = 0;
};

std::vector<SpatialAxis> poolingAxes(OperationContext& context, const Tensor& x) {
    if (x.rank() < 3) context.fail("x must be [N, C, *spatial]");
    const std::size_t spatial = x.rank() - 2;
    const auto kernel = context.integers("kernel_sizes");
    const auto strides = context.integers("strides", std::vector<std::int64_t>(spatial, 1));
    const std::string padType = context.string("pad_type", "valid");
    const bool ceilMode = context.boolean("ceil_mode", false);
    if (kernel.size() != spatial || strides.size() != spatial)
        context.fail("kernel_sizes and strides need one entry per spatial axis");
    std::vector<std::int64_t> pad;
    if (padType == "custom") {
        // Amounts come in before and after pairs, axis by axis. The input is read only for the
        // custom kind.
        pad = context.integers("pad", std::vector<std::int64_t>(2 * spatial, 0));
        if (pad.size() != 2 * spatial) context.fail("pad needs two entries per spatial axis");
    } else if (padType != "valid" && padType != "same" && padType != "same_lower") {
        context.fail("unknown pad_type \"" + padType + "\"");
    }
    std::vector<SpatialAxis> axes(spatial);
    for (std::size_t d = 0; d < spatial; ++d) {
        SpatialAxis& a = axes[d];
        a.size = x.shape()[2 + d];
        a.kernel = kernel[d];
        a.stride = strides[d];
        if (a.kernel < 1 || a.stride < 1) context.fail("kernel sizes and strides must be at least 1");
        if (padType == "custom") {
            a.padBefore = pad[2 * d];
            a.padAfter = pad[2 * d + 1];
            if (a.padBefore < 0 || a.padAfter < 0) context.fail("pad must not be negative");
        } else if (padType != "valid") {
            // Output ceil(size / stride); the odd element of the padding goes after ("same") or before.
            const std::int64_t out = (a.size + a.stride - 1) / a.stride;
            // Size 5, kernel 2 and stride 2 give 3 outputs and a total of 2 * 2 + 2 - 5 = 1,
            // placed after the input for "same" and before it for "same_lower". The lower bound of
            // 0 matters when the stride exceeds the kernel: size 5, kernel 1 and stride 3 would
            // give -1.
            const std::int64_t total = std::max<std::int64_t>((out - 1) * a.stride + a.kernel - a.size, 0);
            const std::int64_t small = total / 2;
            a.padBefore = padType == "same" ? small : total - small;
            a.padAfter = total - a.padBefore;
        }
        // The distance the window can travel from its first position. A negative span has to be
        // refused before the division, which truncates toward zero and would still yield one
        // window.
        const std::int64_t span = a.size + a.padBefore + a.padAfter - a.kernel;
        if (span < 0) context.fail("the window is larger than the padded input");
        // Size 6, kernel 3 and stride 2 without padding have a span of 3, so 2 outputs, or 3 in
        // ceil mode. With size 3, kernel 1 and stride 3, ceil mode first counts 2, but the second
        // window would start at 3, past the input, and is dropped again.
        a.out = (ceilMode ? (span + a.stride - 1) / a.stride : span / a.stride) + 1;
        // In ceil mode a last window that would start in the padding after the input is dropped.
        if (ceilMode && (a.out - 1) * a.stride >= a.size + a.padBefore) --a.out;
    }
    return axes;
}

enum class Pool { max, average, l2 };

// Pools each of the N * C planes on its own. One walk over a window gathers the maximum, the sum
// and the sum of squares, and the kind only decides which of them is stored.
void runPool(OperationContext& context, Pool kind) {
    const Tensor& x = context.input("x");
    const auto axes = poolingAxes(context, x);
    const bool excludePadding = context.boolean("exclude_padding_from_average", false);
    Shape shape = {x.shape()[0], x.shape()[1]};
    for (const auto& a : axes) shape.push_back(a.out);
    Tensor out = context.makeUninitializedOutput(0, shape);
    if (out.kind() != StorageKind::float32) context.fail("the result must be a float tensor");
    const FloatOperand values(x);
    const std::size_t spatial = axes.size();
    std::int64_t planeIn = 1, planeOut = 1;
    // Elements per plane in the input and in the result, which place the start of plane p in both
    // buffers.
    for (const auto& a : axes) planeIn *= a.size, planeOut *= a.out;
    const std::int64_t planes = x.shape()[0] * x.shape()[1];
    std::vector<std::int64_t> begin(spatial), end(spatial), position(spatial), outIndex(spatial);
    for (std::int64_t p = 0; p < planes; ++p) {
        const float* plane = values.data() + p * planeIn;
        float* result = out.floats() + p * planeOut;
        std::fill(outIndex.begin(), outIndex.end(), 0);
        for (std::int64_t o = 0; o < planeOut; ++o) {
            // The window clipped to the input; `withPadding` counts it clipped to the padded input,
            // which is the divisor of an average that includes padding.
            std::int64_t withPadding = 1;
            bool empty = false;
            for (std::size_t d = 0; d < spatial; ++d) {
                const auto& a = axes[d];
                // Positions are relative to the unpadded input, so a window that begins in the
                // leading padding has a negative start.
                const std::int64_t start = outIndex[d] * a.stride - a.padBefore;
                // In ceil mode the last window can reach beyond the padded input. With size 6,
                // kernel 3 and stride 2 the third window starts at 4 and stops at 6, so it counts
                // 2 positions instead of 3.
                const std::int64_t stop = std::min(start + a.kernel, a.size + a.padAfter);
                withPadding *= stop - start;
                begin[d] = std::max<std::int64_t>(start, 0);
                end[d] = std::min(stop, a.size);
                // A window can lie wholly in the padding: with 3 before and a kernel of 2, the
                // first one covers -3 to -1. The walk below reads an element before it tests any
                // bound, so such a window must skip it.
                empty = empty || begin[d] >= end[d];
            }
            double sum = 0.0, squares = 0.0;
            float best = -std::numeric_limits<float>::infinity();
            std::int64_t inside = 0;
            if (!empty) {
                position = begin;
                for (;;) {
                    std::int64_t at = 0;
                    // Row-major offset within the plane: position [2, 3] in sizes [4, 5] is 2 * 5
                    // + 3 = 13.
                    for (std::size_t d = 0; d < spatial; ++d) at = at * axes[d].size + position[d];
                    best = std::max(best, plane[at]);
                    sum += plane[at];
                    // Widened before multiplying, so that the square of a large float does not
                    // overflow.
                    squares += static_cast<double>(plane[at]) * plane[at];
                    ++inside;
                    std::size_t d = spatial;
                    // Steps to the next position with the last axis fastest. An axis that reaches
                    // its end returns to its beginning and carries into the one before it.
                    while (d-- > 0) {
                        if (++position[d] < end[d]) break;
                        position[d] = begin[d];
                    }
                    // When every axis has wrapped, the final d-- takes d past zero to the largest
                    // size_t, which means the window is finished. After a break d is still a valid
                    // axis.
                    if (d == static_cast<std::size_t>(-1)) break;
                }
            }
            // An empty window gives negative infinity for max and 0 for the other kinds. The
            // divisor of at least 1 prevents 0 / 0 when padding is excluded. For size 4, kernel 3
            // and one element of padding before, the first average divides by 3 with padding and
            // by 2 without.
            if (kind == Pool::max) result[o] = best;
            else if (kind == Pool::l2) result[o] = static_cast<float>(std::sqrt(squares));
            else result[o] = static_cast<float>(sum / static_cast<double>(excludePadding ? std::max<std::int64_t>(inside, 1) : withPadding));
            // Advances the output position in the same row-major order as o, so the two must move
            // together.
            for (std::size_t d = spatial; d-- > 0;) {
                if (++outIndex[d] < axes[d].out) break;
                outIndex[d] = 0;
            }
        }
    }
    context.setOutput(0, std::move(out));
}

}  // namespace

void registerPoolingOperations(OperationRegistry& registry) {
    registry.add("max_pool", [](OperationContext& context) { runPool(context, Pool::max); });
    registry.add("avg_pool", [](OperationContext& context) { runPool(context, Pool::average); });
    registry.add("l2_pool", [](OperationContext& context) { runPool(context, Pool::l2); });
}

}  // namespace ml::mil::ops
