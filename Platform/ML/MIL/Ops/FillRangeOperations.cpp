// Tensors made from a value or a rule rather than from data: fill, fill_like, range_1d and one_hot.

#include <algorithm>
#include <cmath>

#include "Platform/ML/MIL/Kernels/DataMovement.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

using kernels::Dims;
using kernels::elementCount;

// Builds results from arguments instead of copying input elements. Each operation works out its
// shape, creates the output and then branches on the storage kind: float results are written in
// place, while other kinds are computed as saturated 32-bit integers and handed to storeIntegers.
// fill and fill_like share fillResult and differ only in where the shape comes from.
void runRange(OperationContext& context) {
    const double start = context.number("start"), end = context.number("end"), step = context.number("step");
    if (step == 0) context.fail("step is 0");
    // Rounding up keeps the end exclusive: 0 to 5 by 2 counts ceil(2.5) = 3 values, 0, 2 and 4,
    // while 0 to 4 by 2 counts only 0 and 2.
    const double span = std::ceil((end - start) / step);
    if (!std::isfinite(span)) context.fail("cannot count the values from start to end by step");
    // A step pointing away from the end gives a negative span, which becomes an empty result.
    const auto count = saturatingCast<std::int64_t>(std::max(0.0, span));
    Tensor out = context.makeOutput(0, {count});
    if (out.kind() == StorageKind::float32) {
        // Each value is computed from its position, not from its predecessor, so rounding errors
        // do not build up along the range.
        for (std::int64_t i = 0; i < count; ++i) out.floats()[i] = static_cast<float>(start + static_cast<double>(i) * step);
    } else {
        std::vector<std::int32_t> values(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i)
            values[static_cast<std::size_t>(i)] = saturatingCast<std::int32_t>(start + static_cast<double>(i) * step);
        storeIntegers(out, values.data());
    }
    context.setOutput(0, std::move(out));
}

// Result 0 of `dims` holding `value` everywhere, in the declared element type.
void fillResult(OperationContext& context, const Shape& dims, double value) {
    for (auto d : dims)
        if (d < 0) context.fail("shape holds a negative dimension");
    Tensor out = context.makeOutput(0, dims);
    if (out.kind() == StorageKind::float32) {
        std::fill(out.floats(), out.floats() + out.count(), static_cast<float>(value));
    } else {
        // The value is converted once, with out-of-range numbers clamped to the 32-bit limits.
        std::vector<std::int32_t> values(static_cast<std::size_t>(out.count()), saturatingCast<std::int32_t>(value));
        storeIntegers(out, values.data());
    }
    context.setOutput(0, std::move(out));
}

void runFill(OperationContext& context) { fillResult(context, context.integers("shape"), context.number("value", 0.0)); }

// The shape of ref_tensor (ones_like, full_like).
void runFillLike(OperationContext& context) {
    fillResult(context, context.input("ref_tensor").shape(), context.number("value", 0.0));
}

void runOneHot(OperationContext& context) {
    const Tensor& indicesTensor = context.input("indices");
    const std::int64_t depth = context.integer("one_hot_vector_size");
    if (depth < 0) context.fail("one_hot_vector_size must not be negative");
    const std::size_t rank = indicesTensor.rank() + 1;
    // The axis is resolved against the result's rank, one more than that of indices, so the new
    // axis can also go last, as it does by default.
    const std::size_t axis = axisOf(context, context.integer("axis", -1), rank);
    Shape shape = indicesTensor.shape();
    // Indices of [2, 3] with depth 4 give [2, 3, 4] for the last axis and [4, 2, 3] for axis 0.
    shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(axis), depth);
    Tensor out = context.makeUninitializedOutput(0, shape);
    const auto indices = int32Values(indicesTensor);
    const auto split = kernels::splitAt(shape, axis);
    const double on = context.number("on_value", 1.0);
    const double off = context.number("off_value", 0.0);
    // An index outside 0..depth-1 (negative ones included) selects no position: its vector is all off.
    auto fill = [&](auto* result, auto onValue, auto offValue) {
        for (std::int64_t o = 0; o < split.outer; ++o)
            for (std::int64_t i = 0; i < split.inner; ++i) {
                // Removing the new axis from the result leaves the shape of indices, so outer and
                // inner together address one index.
                const std::int32_t hot = indices[static_cast<std::size_t>(o * split.inner + i)];
                // Every position is written, on or off, which the uninitialized output requires.
                // Index 1 with depth 3 yields off, on, off.
                for (std::int64_t k = 0; k < depth; ++k)
                    result[(o * depth + k) * split.inner + i] = k == hot ? onValue : offValue;
            }
    };
    if (out.kind() == StorageKind::float32) {
        fill(out.floats(), static_cast<float>(on), static_cast<float>(off));
    } else {
        std::vector<std::int32_t> result(static_cast<std::size_t>(out.count()));
        // On and off are saturated before the fill, so the same lambda serves both element types.
        fill(result.data(), saturatingCast<std::int32_t>(on), saturatingCast<std::int32_t>(off));
        storeIntegers(out, result.data());
    }
    context.setOutput(0, std::move(out));
}

}  // namespace

void registerFillRangeOperations(OperationRegistry& registry) {
    registry.add("fill", runFill);
    registry.add("fill_like", runFillLike);
    registry.add("range_1d", runRange);
    registry.add("one_hot", runOneHot);
}

}  // namespace ml::mil::ops
