// Joining and parting tensors along an axis: concat (interleaved too), stack and split.

#include <algorithm>
#include <cstring>

#include "Platform/ML/MIL/Kernels/DataMovement.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

using kernels::Dims;
using kernels::elementCount;

// Shared last step of concat and stack. The raw data of each value is read under the matching
// entry of `shapes`, not under the tensor's own shape, which lets stack pass shapes with an extra
// axis of size one. Both callers reject an empty tuple first, because front() is read here without
// a check.
void concatInto(OperationContext& context, std::span<const Tensor> values, const std::vector<Shape>& shapes,
                std::size_t axis, bool interleave) {
    std::vector<const void*> pointers;
    for (const Tensor& v : values) {
        // The kernel gets a single element size, taken from the first value, so the others have to
        // be stored in the same way.
        if (v.kind() != values.front().kind()) context.fail("values hold different element types");
        pointers.push_back(v.rawData());
    }
    Shape shape = shapes.front();
    // Starts at zero because the loop adds every shape, the first included: sizes 2, 3 and 4 along
    // the axis give 9. The other sizes stay those of the first value.
    shape[axis] = 0;
    for (const Shape& s : shapes) {
        // The axis was found in the first value's rank: a value of another rank (a scalar
        // among vectors) may not have it at all.
        if (s.size() != shape.size())
            context.fail("values differ in rank: " + kernels::dimsText(shapes.front()) + " and " + kernels::dimsText(s));
        shape[axis] += s[axis];
    }
    Tensor out = outputLike(context, 0, shape, values.front());
    runKernel(context, [&] {
        kernels::concat(pointers, shapes, axis, interleave, writableBytes(out), elementBytes(context, values.front()));
    });
    context.setOutput(0, std::move(out));
}

void runConcat(OperationContext& context) {
    const auto values = context.tuple("values");
    if (values.empty()) context.fail("values is empty");
    const std::size_t axis = axisOf(context, context.integer("axis"), values.front().rank());
    std::vector<Shape> shapes;
    for (const Tensor& v : values) shapes.push_back(v.shape());
    concatInto(context, values, shapes, axis, context.boolean("interleave", false));
}

void runStack(OperationContext& context) {
    const auto values = context.tuple("values");
    if (values.empty()) context.fail("values is empty");
    // The result has one axis more than the values, so the axis is resolved against rank + 1:
    // values of rank 2 can be stacked along a new last axis 2.
    const std::size_t axis = axisOf(context, context.integer("axis"), values.front().rank() + 1);
    std::vector<Shape> shapes;
    for (const Tensor& v : values) {
        // Compared in full here, as concatInto itself compares only the ranks.
        if (v.shape() != values.front().shape()) context.fail("values differ in shape");
        Shape s = v.shape();
        // Three values of shape [4, 5] stacked at axis 1 each become [4, 1, 5], and concatInto
        // adds the ones up to [4, 3, 5]. No data moves for this, only the shape changes.
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(axis), 1);
        shapes.push_back(s);
    }
    concatInto(context, values, shapes, axis, false);
}

// Copies the part [begin, begin + size) of x along `axis`.
Tensor sliceAlong(OperationContext& context, std::size_t index, const Tensor& x, std::size_t axis, std::int64_t begin,
                  std::int64_t size) {
    Shape shape = x.shape();
    shape[axis] = size;
    Dims starts(x.rank(), 0), strides(x.rank(), 1);
    // The range is not checked here: runSplit makes sure that no size is negative and that all of
    // them together fill the axis.
    starts[axis] = begin;
    Tensor out = outputLike(context, index, shape, x, false);  // the slice writes every element
    runKernel(context, [&] {
        kernels::stridedSlice(x.rawData(), x.shape(), starts, strides, shape, writableBytes(out), elementBytes(context, x));
    });
    return out;
}

void runSplit(OperationContext& context) {
    const Tensor& x = context.input("x");
    const std::size_t axis = axisOf(context, context.integer("axis"), x.rank());
    const std::int64_t extent = x.shape()[axis];
    std::vector<std::int64_t> sizes;
    if (context.has("split_sizes")) {
        sizes = context.integers("split_sizes");
    } else {
        const std::int64_t count = context.integer("num_splits", static_cast<std::int64_t>(context.outputCount()));
        if (count <= 0) context.fail("num_splits must be positive");
        // Checked before the sizes are listed: a program's count may be 2^31 - 1 parts.
        if (count != static_cast<std::int64_t>(context.outputCount()))
            context.fail("num_splits " + std::to_string(count) + " does not match the " +
                         std::to_string(context.outputCount()) + " results");
        // Parts of the rounded-up equal size, the last one taking what is left.
        const std::int64_t part = (extent + count - 1) / count;
        // An extent of 10 in 4 parts gives part = 3 and the sizes 3, 3, 3, 1. An extent of 5 in 4
        // parts gives part = 2 and 2, 2, 1, 0: the last difference is -1, which the max turns into
        // an empty part.
        for (std::int64_t i = 0; i < count; ++i) sizes.push_back(std::max<std::int64_t>(0, std::min(part, extent - i * part)));
    }
    std::int64_t total = 0;
    for (auto s : sizes) {
        // Refused one by one, since a negative size could hide in a matching sum: 5 and -1 add up
        // to an extent of 4.
        if (s < 0) context.fail("negative split size");
        total += s;
    }
    if (total != extent) context.fail("split sizes add up to " + std::to_string(total) + ", the axis has " + std::to_string(extent));
    // Matters for split_sizes, whose length has not been compared with the results yet; the loop
    // below sets one output per size.
    if (sizes.size() != context.outputCount())
        context.fail(std::to_string(sizes.size()) + " parts but " + std::to_string(context.outputCount()) + " results");
    std::int64_t begin = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        context.setOutput(i, sliceAlong(context, i, x, axis, begin, sizes[i]));
        // Each part starts where the one before ended: sizes 3, 3, 3, 1 begin at 0, 3, 6 and 9.
        begin += sizes[i];
    }
}

}  // namespace

void registerConcatSplitOperations(OperationRegistry& registry) {
    registry.add("concat", runConcat);
    registry.add("stack", runStack);
    registry.add("split", runSplit);
}

}  // namespace ml::mil::ops
