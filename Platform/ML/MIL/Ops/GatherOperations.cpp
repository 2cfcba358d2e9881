// Picking values by computed positions: gather (along an axis, batched), gather_along_axis and
// gather_nd (batched too).

#include <algorithm>
#include <string>
#include <utility>

#include "Platform/ML/MIL/Kernels/DataMovement.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

using kernels::Dims;
using kernels::elementCount;

// Copies elements of x to the result at positions taken from an index tensor, as raw bytes so that
// no element type needs its own loop. runGather works out the shape and leaves the copying to a
// kernel. runGatherAlongAxis picks a single element per index, while runGatherNd reads a tuple of
// coordinates per pick and copies the whole slice beneath it. The latter two test their indices
// before using them as offsets.
void runGather(OperationContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& indices = context.input("indices");
    const std::size_t axis = axisOf(context, context.integer("axis", 0), x.rank());
    std::int64_t batchDims = context.integer("batch_dims", 0);
    // A negative batch_dims counts back from the rank of indices: -1 with rank 3 becomes 2.
    if (batchDims < 0) batchDims += static_cast<std::int64_t>(indices.rank());
    if (batchDims < 0) context.fail("batch_dims out of range");
    Shape shape(x.shape().begin(), x.shape().begin() + static_cast<std::ptrdiff_t>(axis));
    // This must precede the insert below, which would otherwise start past the end of the indices'
    // shape.
    if (static_cast<std::size_t>(batchDims) > indices.rank()) context.fail("batch_dims exceeds the rank of indices");
    // The indices' axes after the batch ones take the place of the gathered axis. For x [2, 5, 7],
    // axis 1, indices [2, 3] and batch_dims 1 the result is [2, 3, 7].
    shape.insert(shape.end(), indices.shape().begin() + batchDims, indices.shape().end());
    shape.insert(shape.end(), x.shape().begin() + static_cast<std::ptrdiff_t>(axis) + 1, x.shape().end());
    const auto index = int32Values(indices);
    Tensor out = outputLike(context, 0, shape, x);
    runKernel(context, [&] {
        kernels::gather(x.rawData(), x.shape(), index.data(), indices.shape(), axis, static_cast<std::size_t>(batchDims),
                        writableBytes(out), elementBytes(context, x));
    });
    context.setOutput(0, std::move(out));
}

void runGatherAlongAxis(OperationContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& indicesTensor = context.input("indices");
    const std::size_t axis = axisOf(context, context.integer("axis", 0), x.rank());
    if (indicesTensor.rank() != x.rank()) context.fail("indices must have the rank of x");
    // Only the gathered axis may differ in size. This lets one outer and inner position address
    // both tensors in the copy loop.
    for (std::size_t d = 0; d < x.rank(); ++d)
        if (d != axis && indicesTensor.shape()[d] != x.shape()[d])
            context.fail("indices " + kernels::dimsText(indicesTensor.shape()) + " must match x " +
                         kernels::dimsText(x.shape()) + " on every axis but " + std::to_string(axis));
    const auto indices = int32Values(indicesTensor);
    const std::int64_t extent = x.shape()[axis];
    // Counting from the end is not part of this operation: a negative index is refused, not wrapped.
    for (std::int32_t index : indices)
        if (index < 0 || index >= extent)
            context.fail("index " + std::to_string(index) + " is outside 0.." + std::to_string(extent - 1) +
                         " along axis " + std::to_string(axis));
    Tensor out = outputLike(context, 0, indicesTensor.shape(), x);
    const std::size_t bytes = elementBytes(context, x);
    const auto inSplit = kernels::splitAt(x.shape(), axis);
    // Both splits have the same outer and inner sizes and differ only in extent, so each tensor
    // needs its own extent in the offsets.
    const auto outSplit = kernels::splitAt(indicesTensor.shape(), axis);
    const auto* source = static_cast<const std::uint8_t*>(x.rawData());
    auto* target = static_cast<std::uint8_t*>(writableBytes(out));
    for (std::int64_t o = 0; o < outSplit.outer; ++o)
        for (std::int64_t j = 0; j < outSplit.extent; ++j)
            for (std::int64_t i = 0; i < outSplit.inner; ++i) {
                const std::int64_t at = (o * outSplit.extent + j) * outSplit.inner + i;
                // With x [2, 4], axis 1 and indices [2, 2], the entry at o 1, j 0 is number 2; if
                // it holds 3, the source element is 1 * 4 + 3 = 7.
                const std::int64_t from = (o * inSplit.extent + indices[static_cast<std::size_t>(at)]) * inSplit.inner + i;
                std::copy_n(source + from * bytes, bytes, target + at * bytes);
            }
    context.setOutput(0, std::move(out));
}

// With batch_dims = b, the first b axes of x and indices pair up (they must agree) and each
// batch gathers from its own slice of x; the last axis of indices addresses the axes after them.
void runGatherNd(OperationContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& indicesTensor = context.input("indices");
    const std::int64_t batchDims = context.integer("batch_dims", 0);
    if (indicesTensor.rank() < 1) context.fail("indices need at least one axis");
    if (batchDims < 0 || batchDims >= static_cast<std::int64_t>(indicesTensor.rank()) || batchDims > static_cast<std::int64_t>(x.rank()))
        context.fail("batch_dims " + std::to_string(batchDims) + " must be 0.." +
                     std::to_string(std::min<std::int64_t>(indicesTensor.rank() - 1, x.rank())));
    const auto batches = static_cast<std::size_t>(batchDims);
    for (std::size_t d = 0; d < batches; ++d) {
        if (x.shape()[d] != indicesTensor.shape()[d])
            context.fail("batch axis " + std::to_string(d) + " of indices " + kernels::dimsText(indicesTensor.shape()) +
                         " does not match x " + kernels::dimsText(x.shape()));
    }
    // The length of the last axis is the number of coordinates in each index tuple.
    const auto depth = static_cast<std::size_t>(indicesTensor.shape().back());
    if (depth < 1 || batches + depth > x.rank())
        context.fail("the last axis of indices (" + std::to_string(depth) + ") must be 1.." + std::to_string(x.rank() - batches));
    // The result has one slice per tuple: the indices' shape without its last axis, then the axes
    // of x that no coordinate addresses. For x [2, 3, 4], batch_dims 1 and indices [2, 5, 1] that
    // is [2, 5, 4].
    Shape shape(indicesTensor.shape().begin(), indicesTensor.shape().end() - 1);
    shape.insert(shape.end(), x.shape().begin() + static_cast<std::ptrdiff_t>(batches + depth), x.shape().end());
    Tensor out = outputLike(context, 0, shape, x);
    const std::size_t bytes = elementBytes(context, x);
    const Shape strides = kernels::contiguousStrides(x.shape());
    // A slice is everything below the last addressed axis, hence that axis's stride, or a single
    // element when the tuple reaches the last axis.
    const std::int64_t slice = batches + depth == x.rank() ? 1 : strides[batches + depth - 1];
    const std::int64_t batchCount = kernels::elementCount(Shape(x.shape().begin(), x.shape().begin() + batchDims));
    const std::int64_t batchStride = batches == 0 ? x.count() : strides[batches - 1];
    const auto indices = int32Values(indicesTensor);
    const std::int64_t picks = static_cast<std::int64_t>(indices.size() / depth);
    // With an empty batch axis there are no picks either, since indices share that axis. The loop
    // that divides by picksPerBatch then never runs.
    const std::int64_t picksPerBatch = batchCount == 0 ? 0 : picks / batchCount;
    const auto* source = static_cast<const std::uint8_t*>(x.rawData());
    auto* target = static_cast<std::uint8_t*>(writableBytes(out));
    for (std::int64_t p = 0; p < picks; ++p) {
        // Picks are stored batch after batch, so the quotient is the batch number. For x [2, 3, 4]
        // with 5 picks per batch, pick 7 is in batch 1 and starts at 12; index 2 adds 2 * 4,
        // giving 20.
        std::int64_t from = (p / picksPerBatch) * batchStride;
        for (std::size_t d = 0; d < depth; ++d) {
            std::int64_t index = indices[static_cast<std::size_t>(p) * depth + d];
            const std::int64_t extent = x.shape()[batches + d];
            // As gather does, a negative position counts from the end of its axis.
            if (index < 0) index += extent;
            if (index < 0 || index >= extent)
                context.fail("index " + std::to_string(indices[static_cast<std::size_t>(p) * depth + d]) +
                             " is out of range for axis " + std::to_string(batches + d) + " of size " + std::to_string(extent));
            from += index * strides[batches + d];
        }
        std::copy_n(source + from * bytes, slice * bytes, target + p * slice * bytes);
    }
    context.setOutput(0, std::move(out));
}

}  // namespace

void registerGatherOperations(OperationRegistry& registry) {
    registry.add("gather", runGather);
    registry.add("gather_along_axis", runGatherAlongAxis);
    registry.add("gather_nd", runGatherNd);
}

}  // namespace ml::mil::ops
