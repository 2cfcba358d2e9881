// Writing values at computed positions into a copy of data: scatter, scatter_along_axis and
// scatter_nd, with their update modes.

#include <algorithm>
#include <string>
#include <utility>

#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

using Combine = float (*)(float, float);

// How a scattered update meets the value already there.
Combine scatterCombine(const OperationContext& context, const std::string& mode) {
    // Each lambda captures nothing, which lets it convert to the plain function pointer Combine.
    // The first argument is the value in the output, the second the update, and the order matters
    // for sub and div.
    if (mode == "update") return [](float, float u) { return u; };
    if (mode == "add") return [](float v, float u) { return v + u; };
    if (mode == "sub") return [](float v, float u) { return v - u; };
    if (mode == "mul") return [](float v, float u) { return v * u; };
    if (mode == "div") return [](float v, float u) { return v / u; };
    if (mode == "max") return [](float v, float u) { return std::max(v, u); };
    if (mode == "min") return [](float v, float u) { return std::min(v, u); };
    // No return follows, so callers get a usable pointer only because fail does not come back.
    context.fail("unknown mode \"" + mode + "\"");
}

// Copies data to the output, then for each outer block and each index combines one run of inner
// elements from updates into the slice that the index picks along axis. The arithmetic is done on
// floats.
void runScatter(OperationContext& context) {
    const Tensor& data = context.input("data");
    const Tensor& indicesTensor = context.input("indices");
    const Tensor& updatesTensor = context.input("updates");
    // A scalar has no axis to pick along, so it is turned away before the axis is resolved.
    if (data.rank() < 1) context.fail("data needs at least one axis");
    const std::size_t axis = axisOf(context, context.integer("axis", 0), data.rank());
    const auto combine = scatterCombine(context, context.string("mode", "add"));
    // updates hold one slice of data across `axis` per index: data's axes before it, the
    // indices' axes, then data's axes after it.
    Shape expected(data.shape().begin(), data.shape().begin() + static_cast<std::ptrdiff_t>(axis));
    // With data [4,5,6], axis 1 and indices [2,3], updates must be [4,2,3,6]: the picked axis of
    // size 5 gives way to the axes of indices.
    expected.insert(expected.end(), indicesTensor.shape().begin(), indicesTensor.shape().end());
    expected.insert(expected.end(), data.shape().begin() + static_cast<std::ptrdiff_t>(axis) + 1, data.shape().end());
    // The exact match is what lets the loops below walk updates by computed offsets without
    // further bounds checks.
    if (updatesTensor.shape() != expected)
        context.fail("updates " + kernels::dimsText(updatesTensor.shape()) + " must be " + kernels::dimsText(expected));
    Tensor out = floatResult(context, 0, data.shape());
    const FloatOperand values(data), updates(updatesTensor);
    // Positions that no index names keep their value from data, and the combining modes need it as
    // their starting value.
    std::copy_n(values.data(), data.count(), out.floats());
    const auto indices = int32Values(indicesTensor);
    const auto split = kernels::splitAt(data.shape(), axis);
    // The axes of indices are flattened into one count, since updates lays its slices out in the
    // same row-major order.
    const auto picks = static_cast<std::int64_t>(indices.size());
    // Later indices meet what earlier ones wrote, so a repeated position gathers every update.
    for (std::int64_t o = 0; o < split.outer; ++o)
        for (std::int64_t k = 0; k < picks; ++k) {
            std::int64_t index = indices[static_cast<std::size_t>(k)];
            // A negative index counts from the end, so -1 on an axis of size 5 becomes 4. The
            // check comes after this shift, and the message quotes the index as the program gave
            // it.
            if (index < 0) index += split.extent;
            if (index < 0 || index >= split.extent)
                context.fail("index " + std::to_string(indices[static_cast<std::size_t>(k)]) +
                             " is out of range for axis " + std::to_string(axis) + " of size " +
                             std::to_string(split.extent));
            // With data [2,3,4] and axis 1, inner is 4; for o = 1 and index 2 the slot starts at
            // (1 * 3 + 2) * 4 = 20.
            float* slot = out.floats() + (o * split.extent + index) * split.inner;
            // The updates have picks slices per outer block where data has extent, hence the
            // different factor. With two picks and inner 4, o = 1 and k = 1 start at (1 * 2 + 1) *
            // 4 = 12.
            const float* update = updates.data() + (o * picks + k) * split.inner;
            for (std::int64_t i = 0; i < split.inner; ++i) slot[i] = combine(slot[i], update[i]);
        }
    setFloatResult(context, 0, std::move(out));
}

// Unlike scatter, each element of indices places a single element of updates: only its coordinate
// along axis is replaced by the index, and the other coordinates stay the same.
void runScatterAlongAxis(OperationContext& context) {
    const Tensor& data = context.input("data");
    const Tensor& indicesTensor = context.input("indices");
    const Tensor& updatesTensor = context.input("updates");
    const std::size_t axis = axisOf(context, context.integer("axis", 0), data.rank());
    const std::string mode = context.string("mode", "add");
    // One flat position, at, reads both tensors, so their shapes have to agree.
    if (indicesTensor.shape() != updatesTensor.shape()) context.fail("indices and updates must have one shape");
    if (indicesTensor.rank() != data.rank()) context.fail("indices must have the rank of data");
    // With all other axes equal, outer and inner are the same for data and indices, and o and i
    // can address both. Along axis, indices may be shorter or longer than data.
    for (std::size_t d = 0; d < data.rank(); ++d)
        if (d != axis && indicesTensor.shape()[d] != data.shape()[d])
            context.fail("indices " + kernels::dimsText(indicesTensor.shape()) + " must match data " +
                         kernels::dimsText(data.shape()) + " on every axis but " + std::to_string(axis));
    const auto combine = scatterCombine(context, mode);
    Tensor out = floatResult(context, 0, data.shape());
    const FloatOperand values(data), updates(updatesTensor);
    std::copy_n(values.data(), data.count(), out.floats());
    const auto indices = int32Values(indicesTensor);
    const std::int64_t extent = data.shape()[axis];
    // The two splits differ only in extent: inSplit steps through the output, upSplit through
    // indices and updates.
    const auto inSplit = kernels::splitAt(data.shape(), axis);
    const auto upSplit = kernels::splitAt(indicesTensor.shape(), axis);
    for (std::int64_t o = 0; o < upSplit.outer; ++o)
        for (std::int64_t j = 0; j < upSplit.extent; ++j)
            for (std::int64_t i = 0; i < upSplit.inner; ++i) {
                const std::int64_t at = (o * upSplit.extent + j) * upSplit.inner + i;
                std::int64_t index = indices[static_cast<std::size_t>(at)];
                if (index < 0) index += extent;
                if (index < 0 || index >= extent)
                    context.fail("index " + std::to_string(indices[static_cast<std::size_t>(at)]) +
                                 " is out of range for axis " + std::to_string(axis) + " of size " + std::to_string(extent));
                // With data [2,3], axis 1 and indices [2,2], o = 1 and j = 0 read position 2 of
                // indices; an index of 2 there lands on output element 1 * 3 + 2 = 5.
                float& slot = out.floats()[(o * inSplit.extent + index) * inSplit.inner + i];
                // The slot is read back from the output, so repeated indices build on each other
                // in the order of j; in update mode the last one wins.
                slot = combine(slot, updates.data()[at]);
            }
    setFloatResult(context, 0, std::move(out));
}

// indices [..., K] address slices of data by their first K axes; updates hold one slice per
// index: indices.shape[:-1] + data.shape[K:].
void runScatterNd(OperationContext& context) {
    // The output starts as a copy of data; each K-long index tuple is then turned into a flat
    // offset, where one slice of updates is combined in.
    const Tensor& data = context.input("data");
    const Tensor& indicesTensor = context.input("indices");
    const Tensor& updatesTensor = context.input("updates");
    const auto combine = scatterCombine(context, context.string("mode", "add"));
    // Without an axis there is no last dimension for back() to read.
    if (indicesTensor.rank() < 1) context.fail("indices need at least one axis");
    const auto depth = static_cast<std::size_t>(indicesTensor.shape().back());
    // A tuple needs at least one coordinate and can't have more than data has axes. This also
    // keeps the division by depth below away from zero.
    if (depth < 1 || depth > data.rank())
        context.fail("the last axis of indices (" + std::to_string(depth) + ") must be 1.." + std::to_string(data.rank()));
    // With data [4,5,6] and indices [7,2], depth is 2 and updates must be [7,6].
    Shape expected(indicesTensor.shape().begin(), indicesTensor.shape().end() - 1);
    expected.insert(expected.end(), data.shape().begin() + static_cast<std::ptrdiff_t>(depth), data.shape().end());
    if (updatesTensor.shape() != expected)
        context.fail("updates " + kernels::dimsText(updatesTensor.shape()) + " must be " + kernels::dimsText(expected));
    // The number of elements behind one tuple: 6 for data [4,5,6] and depth 2, and 1 when the
    // tuple names every axis.
    std::int64_t slice = 1;
    for (std::size_t d = depth; d < data.rank(); ++d) slice *= data.shape()[d];
    const Shape strides = kernels::contiguousStrides(data.shape());
    Tensor out = floatResult(context, 0, data.shape());
    const FloatOperand values(data), updates(updatesTensor);
    std::copy_n(values.data(), data.count(), out.floats());
    const auto indices = int32Values(indicesTensor);
    // Tuples lie one after another in the flat indices, so 14 values of depth 2 make 7 picks.
    const std::int64_t picks = depth == 0 ? 0 : static_cast<std::int64_t>(indices.size() / depth);
    for (std::int64_t k = 0; k < picks; ++k) {
        std::int64_t offset = 0;
        for (std::size_t d = 0; d < depth; ++d) {
            std::int64_t index = indices[static_cast<std::size_t>(k) * depth + d];
            // Each coordinate is wrapped and checked against its own axis, since a bad one could
            // otherwise give an offset that is in range but belongs to another slice.
            if (index < 0) index += data.shape()[d];
            if (index < 0 || index >= data.shape()[d])
                context.fail("index " + std::to_string(indices[static_cast<std::size_t>(k) * depth + d]) +
                             " is out of range for axis " + std::to_string(d) + " of size " + std::to_string(data.shape()[d]));
            // For data [4,5,6] the strides are [30,6,1], so the tuple (1,-2) becomes (1,3) and
            // gives 30 + 18 = 48.
            offset += index * strides[d];
        }
        float* slot = out.floats() + offset;
        const float* update = updates.data() + k * slice;
        // Tuples are applied in order onto the output, so a repeated tuple combines with what the
        // earlier one left.
        for (std::int64_t i = 0; i < slice; ++i) slot[i] = combine(slot[i], update[i]);
    }
    setFloatResult(context, 0, std::move(out));
}

}  // namespace

// The run functions are local to this file, so they are reached through the names registered here.
void registerScatterOperations(OperationRegistry& registry) {
    registry.add("scatter_nd", runScatterNd);
    registry.add("scatter", runScatter);
    registry.add("scatter_along_axis", runScatterAlongAxis);
}

}  // namespace ml::mil::ops
