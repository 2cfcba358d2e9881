// Picking and writing by computed positions: gather_nd (batched too), scatter, scatter_along_axis and
// sliding_windows.

#include <algorithm>
#include <string>
#include <utility>

#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

// With batch_dims = b, the first b axes of x and indices pair up (they must agree) and each
// batch gathers from its own slice of x; the last axis of indices addresses the axes after them.
void runGatherNd(OperationContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& indicesTensor = context.input("indices");
    const std::int64_t batchDims = context.integer("batch_dims", 0);
    if (indicesTensor.rank() < 1) context.fail("indices need at least one axis");
    // At least one axis of indices must remain after the batch axes, because the last one holds
    // the coordinates.
    if (batchDims < 0 || batchDims >= static_cast<std::int64_t>(indicesTensor.rank()) || batchDims > static_cast<std::int64_t>(x.rank()))
        context.fail("batch_dims " + std::to_string(batchDims) + " must be 0.." +
                     std::to_string(std::min<std::int64_t>(indicesTensor.rank() - 1, x.rank())));
    const auto batches = static_cast<std::size_t>(batchDims);
    for (std::size_t d = 0; d < batches; ++d) {
        if (x.shape()[d] != indicesTensor.shape()[d])
            context.fail("batch axis " + std::to_string(d) + " of indices " + kernels::dimsText(indicesTensor.shape()) +
                         " does not match x " + kernels::dimsText(x.shape()));
    }
    const auto depth = static_cast<std::size_t>(indicesTensor.shape().back());
    // The coordinates and batch axes together cannot outnumber the axes of x. Checking here keeps
    // the shape and stride lookups below within bounds.
    if (depth < 1 || batches + depth > x.rank())
        context.fail("the last axis of indices (" + std::to_string(depth) + ") must be 1.." + std::to_string(x.rank() - batches));
    // For x [4, 5, 6], no batch axes and indices [3, 2], each pair of coordinates selects a row of
    // 6, so the result is [3, 6].
    Shape shape(indicesTensor.shape().begin(), indicesTensor.shape().end() - 1);
    shape.insert(shape.end(), x.shape().begin() + static_cast<std::ptrdiff_t>(batches + depth), x.shape().end());
    Tensor out = outputLike(context, 0, shape, x);
    const std::size_t bytes = elementBytes(context, x);
    const Shape strides = kernels::contiguousStrides(x.shape());
    // The number of elements copied per tuple: the stride of the last addressed axis, or 1 when
    // all axes are addressed.
    const std::int64_t slice = batches + depth == x.rank() ? 1 : strides[batches + depth - 1];
    const std::int64_t batchCount = kernels::elementCount(Shape(x.shape().begin(), x.shape().begin() + batchDims));
    // The distance between the starts of two batches in x. Without batch axes all picks belong to
    // batch 0, so this value is multiplied by zero.
    const std::int64_t batchStride = batches == 0 ? x.count() : strides[batches - 1];
    const auto indices = int32Values(indicesTensor);
    const std::int64_t picks = static_cast<std::int64_t>(indices.size() / depth);
    // Zero here goes with zero picks, because the batch axes of x and indices agree, so the
    // division in the loop is not reached.
    const std::int64_t picksPerBatch = batchCount == 0 ? 0 : picks / batchCount;
    const auto* source = static_cast<const std::uint8_t*>(x.rawData());
    auto* target = static_cast<std::uint8_t*>(writableBytes(out));
    for (std::int64_t p = 0; p < picks; ++p) {
        std::int64_t from = (p / picksPerBatch) * batchStride;
        for (std::size_t d = 0; d < depth; ++d) {
            std::int64_t index = indices[static_cast<std::size_t>(p) * depth + d];
            const std::int64_t extent = x.shape()[batches + d];
            // As gather does, a negative position counts from the end of its axis.
            if (index < 0) index += extent;
            if (index < 0 || index >= extent)
                context.fail("index " + std::to_string(indices[static_cast<std::size_t>(p) * depth + d]) +
                             " is out of range for axis " + std::to_string(batches + d) + " of size " + std::to_string(extent));
            // Coordinates add up by stride. In x [4, 5, 6] the pair 1, -1 becomes 1, 4 and gives 1
            // * 30 + 4 * 6 = 54.
            from += index * strides[batches + d];
        }
        std::copy_n(source + from * bytes, slice * bytes, target + p * slice * bytes);
    }
    context.setOutput(0, std::move(out));
}

using Combine = float (*)(float, float);

// How a scattered update meets the value already there.
Combine scatterCombine(const OperationContext& context, const std::string& mode) {
    // The first argument is the value already in the slot and the second the update, which matters
    // for "sub" and "div": a slot of 6 with an update of 2 becomes 4 or 3. The lambdas capture
    // nothing, so they convert to the plain function pointer.
    if (mode == "update") return [](float, float u) { return u; };
    if (mode == "add") return [](float v, float u) { return v + u; };
    if (mode == "sub") return [](float v, float u) { return v - u; };
    if (mode == "mul") return [](float v, float u) { return v * u; };
    if (mode == "div") return [](float v, float u) { return v / u; };
    // When either value is NaN the comparison is false and std::max returns its first argument, so
    // the slot keeps what it held. The same goes for "min".
    if (mode == "max") return [](float v, float u) { return std::max(v, u); };
    if (mode == "min") return [](float v, float u) { return std::min(v, u); };
    // No value is returned after this, so the function depends on fail not coming back.
    context.fail("unknown mode \"" + mode + "\"");
}

void runScatter(OperationContext& context) {
    const Tensor& data = context.input("data");
    const Tensor& indicesTensor = context.input("indices");
    const Tensor& updatesTensor = context.input("updates");
    if (data.rank() < 1) context.fail("data needs at least one axis");
    const std::size_t axis = axisOf(context, context.integer("axis", 0), data.rank());
    // The mode is resolved before any output is made, so an unknown one stops the operation early.
    const auto combine = scatterCombine(context, context.string("mode", "add"));
    // updates hold one slice of data across `axis` per index: data's axes before it, the
    // indices' axes, then data's axes after it.
    Shape expected(data.shape().begin(), data.shape().begin() + static_cast<std::ptrdiff_t>(axis));
    // For data [4, 3] and axis 0, indices of [2] need updates of [2, 3], and a scalar index needs
    // just [3].
    expected.insert(expected.end(), indicesTensor.shape().begin(), indicesTensor.shape().end());
    expected.insert(expected.end(), data.shape().begin() + static_cast<std::ptrdiff_t>(axis) + 1, data.shape().end());
    if (updatesTensor.shape() != expected)
        context.fail("updates " + kernels::dimsText(updatesTensor.shape()) + " must be " + kernels::dimsText(expected));
    Tensor out = context.makeUninitializedOutput(0, data.shape());
    if (out.kind() != StorageKind::float32) context.fail("the result must be a float tensor");
    const FloatOperand values(data), updates(updatesTensor);
    // Copying data first initializes the whole output and gives combine its starting values;
    // positions no index names keep them.
    std::copy_n(values.data(), data.count(), out.floats());
    const auto indices = int32Values(indicesTensor);
    const auto split = kernels::splitAt(data.shape(), axis);
    // The indices are used as one flat list, whatever their rank. Their axes matter only for the
    // shape of updates.
    const auto picks = static_cast<std::int64_t>(indices.size());
    // Later indices meet what earlier ones wrote, so a repeated position gathers every update.
    for (std::int64_t o = 0; o < split.outer; ++o)
        for (std::int64_t k = 0; k < picks; ++k) {
            std::int64_t index = indices[static_cast<std::size_t>(k)];
            if (index < 0) index += split.extent;
            // An index is tested after wrapping, so for an axis of size 4 the accepted range is -4
            // to 3. The same list is tested again for each outer block, and the output is set only
            // after all blocks are done.
            if (index < 0 || index >= split.extent)
                context.fail("index " + std::to_string(indices[static_cast<std::size_t>(k)]) +
                             " is out of range for axis " + std::to_string(axis) + " of size " +
                             std::to_string(split.extent));
            // For data [2, 4, 3], axis 1 and two indices, outer block 1 with index 3 starts its
            // slot at (4 + 3) * 3 = 21, while its first update starts at (1 * 2 + 0) * 3 = 6.
            float* slot = out.floats() + (o * split.extent + index) * split.inner;
            const float* update = updates.data() + (o * picks + k) * split.inner;
            // Combining in place makes order matter for repeats. With indices 1, 1, updates 2 and
            // 3 turn a slot of 5 into 10 under "add", and leave 3 under "update".
            for (std::int64_t i = 0; i < split.inner; ++i) slot[i] = combine(slot[i], update[i]);
        }
    context.setOutput(0, std::move(out));
}

// Each update element carries its own index, where runScatter applies one index to a whole slice.
// The output starts as a copy of data, and every update is then combined into the element its
// index names along the axis.
void runScatterAlongAxis(OperationContext& context) {
    const Tensor& data = context.input("data");
    const Tensor& indicesTensor = context.input("indices");
    const Tensor& updatesTensor = context.input("updates");
    const std::size_t axis = axisOf(context, context.integer("axis", 0), data.rank());
    const std::string mode = context.string("mode", "add");
    // Equal shapes let one flat position read both the index and its update.
    if (indicesTensor.shape() != updatesTensor.shape()) context.fail("indices and updates must have one shape");
    if (indicesTensor.rank() != data.rank()) context.fail("indices must have the rank of data");
    // Sizes off the axis must agree so that outer and inner positions mean the same in data and in
    // indices. Along the axis there may be any number of updates.
    for (std::size_t d = 0; d < data.rank(); ++d)
        if (d != axis && indicesTensor.shape()[d] != data.shape()[d])
            context.fail("indices " + kernels::dimsText(indicesTensor.shape()) + " must match data " +
                         kernels::dimsText(data.shape()) + " on every axis but " + std::to_string(axis));
    const auto combine = scatterCombine(context, mode);
    Tensor out = context.makeUninitializedOutput(0, data.shape());
    if (out.kind() != StorageKind::float32) context.fail("the result must be a float tensor");
    const FloatOperand values(data), updates(updatesTensor);
    std::copy_n(values.data(), data.count(), out.floats());
    const auto indices = int32Values(indicesTensor);
    const std::int64_t extent = data.shape()[axis];
    const auto inSplit = kernels::splitAt(data.shape(), axis);
    // The update split has its own extent, used to walk the indices, while the data split places
    // the slot.
    const auto upSplit = kernels::splitAt(indicesTensor.shape(), axis);
    for (std::int64_t o = 0; o < upSplit.outer; ++o)
        for (std::int64_t j = 0; j < upSplit.extent; ++j)
            for (std::int64_t i = 0; i < upSplit.inner; ++i) {
                const std::int64_t at = (o * upSplit.extent + j) * upSplit.inner + i;
                std::int64_t index = indices[static_cast<std::size_t>(at)];
                // Negative indices wrap here, unlike in gather_along_axis, which refuses them.
                if (index < 0) index += extent;
                if (index < 0 || index >= extent)
                    context.fail("index " + std::to_string(indices[static_cast<std::size_t>(at)]) +
                                 " is out of range for axis " + std::to_string(axis) + " of size " + std::to_string(extent));
                // With data [3, 2], axis 0 and indices [[2, 0]], the first update goes to element
                // 2 * 2 + 0 = 4 and the second to 0 * 2 + 1 = 1.
                float& slot = out.floats()[(o * inSplit.extent + index) * inSplit.inner + i];
                slot = combine(slot, updates.data()[at]);
            }
    context.setOutput(0, std::move(out));
}

// Cuts x into windows along one axis and stacks them on a new axis placed just before it. The
// windows are copied out, so elements shared by overlapping ones appear several times in the
// result.
void runSlidingWindows(OperationContext& context) {
    const Tensor& x = context.input("x");
    const std::size_t axis = axisOf(context, context.integer("axis"), x.rank());
    const std::int64_t size = context.integer("size");
    const std::int64_t stride = context.integer("stride", 1);
    const std::int64_t extent = x.shape()[axis];
    if (size < 1 || stride < 1) context.fail("size and stride must be at least 1");
    // Refusing an oversized window keeps the difference in the count below from going negative.
    if (size > extent)
        context.fail("a window of " + std::to_string(size) + " does not fit axis " + std::to_string(axis) + " of size " +
                     std::to_string(extent));
    // Only whole windows count. An extent of 9 with size 3 and stride 2 gives 6 / 2 + 1 = 4,
    // starting at 0, 2, 4 and 6; an extent of 10 also gives 4 and leaves the last element out.
    const std::int64_t windows = (extent - size) / stride + 1;
    Shape shape = x.shape();
    // The axis is shrunk to the window size before the count is inserted ahead of it; the other
    // way round, the index would name the new axis. With those 4 windows, x [2, 9, 5] becomes [2,
    // 4, 3, 5].
    shape[axis] = size;
    shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(axis), windows);
    Tensor out = outputLike(context, 0, shape, x);
    const std::size_t bytes = elementBytes(context, x);
    const auto split = kernels::splitAt(x.shape(), axis);
    const auto* source = static_cast<const std::uint8_t*>(x.rawData());
    auto* target = static_cast<std::uint8_t*>(writableBytes(out));
    // Each window is a contiguous run of size * inner elements of one outer block.
    const std::int64_t run = size * split.inner;
    for (std::int64_t o = 0; o < split.outer; ++o)
        for (std::int64_t w = 0; w < windows; ++w) {
            // Windows start stride steps apart in x but are packed without gaps in the result. For
            // x [2, 9, 5], size 3 and stride 2, block 1 and window 2 read from (9 + 4) * 5 = 65
            // and write to (4 + 2) * 15 = 90.
            const std::int64_t from = (o * extent + w * stride) * split.inner;
            const std::int64_t to = (o * windows + w) * run;
            std::copy_n(source + from * bytes, run * bytes, target + to * bytes);
        }
    context.setOutput(0, std::move(out));
}

}  // namespace

void registerGatherScatterOperations(OperationRegistry& registry) {
    registry.add("gather_nd", runGatherNd);
    registry.add("scatter", runScatter);
    registry.add("scatter_along_axis", runScatterAlongAxis);
    registry.add("sliding_windows", runSlidingWindows);
}

}  // namespace ml::mil::ops
