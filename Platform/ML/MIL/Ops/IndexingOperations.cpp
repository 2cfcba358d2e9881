// Operations that order, count along or pick by position: cumsum, topk, argsort, one_hot,
// gather_along_axis, band_part and non_zero.

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

// Sorts, accumulates or selects elements by their position along an axis. Where an axis is given,
// kernels::splitAt views the shape as outer * extent * inner, so element (o, k, i) lies at (o *
// extent + k) * inner + i and neighbours in a lane are inner apart. topk and argsort share
// forEachOrderedLane, which sorts the positions of one lane at a time and lets a callback place
// them. Each run function checks its parameters before it fills the output, and ends by handing
// that over with setOutput.
void runCumsum(OperationContext& context) {
    const Tensor& x = context.input("x");
    const std::size_t axis = axisOf(context, context.integer("axis", 0), x.rank());
    const bool exclusive = context.boolean("exclusive", false);
    const bool reverse = context.boolean("reverse", false);
    Tensor out = context.makeUninitializedOutput(0, x.shape());
    if (out.kind() != StorageKind::float32) context.fail("the result must be a float tensor");
    const FloatOperand values(x);
    const auto split = kernels::splitAt(x.shape(), axis);
    const float* in = values.data();
    float* result = out.floats();
    for (std::int64_t o = 0; o < split.outer; ++o) {
        for (std::int64_t i = 0; i < split.inner; ++i) {
            const std::int64_t base = o * split.extent * split.inner + i;
            // Kept in double so that rounding errors build up more slowly over a long lane; only
            // the stored value is narrowed to float.
            double sum = 0.0;
            for (std::int64_t step = 0; step < split.extent; ++step) {
                // Reverse starts from the lane's last element, yet each sum is stored at its own
                // position. [1, 2, 3] gives [6, 5, 3], or [5, 3, 0] when exclusive is set too.
                const std::int64_t k = reverse ? split.extent - 1 - step : step;
                const std::int64_t at = base + k * split.inner;
                // An exclusive sum leaves out the element itself: the first one gets 0.
                if (exclusive) {
                    result[at] = static_cast<float>(sum);
                    sum += in[at];
                } else {
                    sum += in[at];
                    result[at] = static_cast<float>(sum);
                }
            }
        }
    }
    context.setOutput(0, std::move(out));
}

// The positions 0..extent-1 of one lane, ordered by value; equal values keep their order
// (the earlier position first) whichever the direction, as a stable sort does.
void orderLane(const float* lane, std::int64_t extent, std::int64_t stride, bool ascending,
               std::vector<std::int32_t>& order) {
    order.resize(static_cast<std::size_t>(extent));
    // The vector is reused from lane to lane, so it must be refilled with 0, 1, 2 and so on;
    // otherwise ties would follow the order left by the previous lane.
    std::iota(order.begin(), order.end(), 0);
    auto value = [&](std::int32_t k) { return lane[k * stride]; };
    // Descending has its own comparison, since reversing an ascending order would put the later of
    // two equal values first. [2, 5, 5] descending gives 1, 2, 0.
    if (ascending)
        std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return value(a) < value(b); });
    else
        std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return value(a) > value(b); });
}

// Orders every lane along `axis` and hands each lane's first `k` positions to `emit`.
template <class Emit>
void forEachOrderedLane(const FloatOperand& values, std::size_t axis, bool ascending, Emit emit) {
    const auto split = kernels::splitAt(values.shape(), axis);
    // One buffer serves all lanes, so the order passed to emit holds only until the next lane is
    // sorted.
    std::vector<std::int32_t> order;
    for (std::int64_t o = 0; o < split.outer; ++o)
        for (std::int64_t i = 0; i < split.inner; ++i) {
            const float* lane = values.data() + o * split.extent * split.inner + i;
            orderLane(lane, split.extent, split.inner, ascending, order);
            emit(o, i, lane, order);
        }
}

// Writes the first k values of each ordered lane to output 0 and, if a second output exists, their
// positions to output 1. [5, 9, 7] with k = 2 gives the values [9, 7] and the positions [1, 2] in
// the default descending order.
void runTopk(OperationContext& context) {
    const Tensor& x = context.input("x");
    const std::size_t axis = axisOf(context, context.integer("axis", -1), x.rank());
    const std::int64_t k = context.integer("k", 1);
    const bool ascending = context.boolean("ascending", false);
    const std::int64_t extent = x.rank() == 0 ? 1 : x.shape()[axis];
    // The callback below reads order[j] for each j below k, so k must not exceed the number of
    // positions in a lane.
    if (k < 1 || k > extent)
        context.fail("k = " + std::to_string(k) + " is outside 1.." + std::to_string(extent) + " along axis " +
                     std::to_string(axis));
    Shape shape = x.shape();
    shape[axis] = k;
    Tensor values = context.makeUninitializedOutput(0, shape);
    if (values.kind() != StorageKind::float32) context.fail("the values result must be a float tensor");
    const bool withIndices = context.outputCount() > 1;
    std::vector<std::int32_t> indices(withIndices ? static_cast<std::size_t>(values.count()) : 0);
    const FloatOperand in(x);
    const auto split = kernels::splitAt(x.shape(), axis);
    forEachOrderedLane(in, axis, ascending, [&](std::int64_t o, std::int64_t i, const float* lane, const auto& order) {
        for (std::int64_t j = 0; j < k; ++j) {
            // The output has k entries along the axis where x has extent, so the two offsets
            // differ. With shape [2, 3], axis 1 and k = 2, lane o = 1 starts at 3 in x, but its
            // results go to 2 and 3.
            const std::int64_t at = o * k * split.inner + j * split.inner + i;
            values.floats()[at] = lane[order[j] * split.inner];
            if (withIndices) indices[at] = order[j];
        }
    });
    context.setOutput(0, std::move(values));
    if (withIndices) {
        Tensor positions = context.makeOutput(1, shape);
        storeIntegers(positions, indices.data());
        context.setOutput(1, std::move(positions));
    }
}

// Entry j of a lane is the position in x of the value ranked j, largest first unless ascending is
// set: [3, 1, 2] gives [0, 2, 1], or [1, 2, 0] ascending.
void runArgsort(OperationContext& context) {
    const Tensor& x = context.input("x");
    const std::size_t axis = axisOf(context, context.integer("axis", -1), x.rank());
    const bool ascending = context.boolean("ascending", false);
    Tensor out = context.makeOutput(0, x.shape());
    std::vector<std::int32_t> indices(static_cast<std::size_t>(out.count()));
    const FloatOperand in(x);
    const auto split = kernels::splitAt(x.shape(), axis);
    forEachOrderedLane(in, axis, ascending, [&](std::int64_t o, std::int64_t i, const float*, const auto& order) {
        for (std::int64_t j = 0; j < split.extent; ++j)
            indices[o * split.extent * split.inner + j * split.inner + i] = order[j];
    });
    storeIntegers(out, indices.data());
    context.setOutput(0, std::move(out));
}

// Adds an axis of length depth to the shape of indices: index 2 with depth 4 gives [0, 0, 1, 0]
// with the default values. A depth of 0 is accepted and leaves the result empty.
void runOneHot(OperationContext& context) {
    const Tensor& indicesTensor = context.input("indices");
    const std::int64_t depth = context.integer("one_hot_vector_size");
    if (depth < 0) context.fail("one_hot_vector_size must not be negative");
    const std::size_t rank = indicesTensor.rank() + 1;
    // Resolved against the result's rank, one more than that of indices, so the default -1 puts
    // the new axis last.
    const std::size_t axis = axisOf(context, context.integer("axis", -1), rank);
    Shape shape = indicesTensor.shape();
    shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(axis), depth);
    Tensor out = context.makeUninitializedOutput(0, shape);
    const auto indices = int32Values(indicesTensor);
    // Splitting at the new axis makes o * inner + i the position of a lane's index. Indices of
    // shape [2, 3] with axis 1 give [2, depth, 3], and o = 1, i = 2 reads index number 5.
    const auto split = kernels::splitAt(shape, axis);
    const double on = context.number("on_value", 1.0);
    const double off = context.number("off_value", 0.0);
    // An index outside 0..depth-1 (negative ones included) selects no position: its vector is all off.
    auto fill = [&](auto* result, auto onValue, auto offValue) {
        for (std::int64_t o = 0; o < split.outer; ++o)
            for (std::int64_t i = 0; i < split.inner; ++i) {
                const std::int32_t hot = indices[static_cast<std::size_t>(o * split.inner + i)];
                for (std::int64_t k = 0; k < depth; ++k)
                    result[(o * depth + k) * split.inner + i] = k == hot ? onValue : offValue;
            }
    };
    if (out.kind() == StorageKind::float32) {
        fill(out.floats(), static_cast<float>(on), static_cast<float>(off));
    } else {
        std::vector<std::int32_t> result(static_cast<std::size_t>(out.count()));
        // Casting to int32 drops the fraction, so an on_value of 0.5 is written as 0 here.
        fill(result.data(), static_cast<std::int32_t>(on), static_cast<std::int32_t>(off));
        storeIntegers(out, result.data());
    }
    context.setOutput(0, std::move(out));
}

// Takes, for each entry of indices, the element of x at the same place on the other axes and at
// that index along axis. x = [[1, 2, 3], [4, 5, 6]] with axis 1 and indices [[2], [0]] gives [[3],
// [4]].
void runGatherAlongAxis(OperationContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& indicesTensor = context.input("indices");
    const std::size_t axis = axisOf(context, context.integer("axis", 0), x.rank());
    if (indicesTensor.rank() != x.rank()) context.fail("indices must have the rank of x");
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
    // All indices have been checked against the axis by now, which the copy loop relies on: it
    // computes its source offsets without testing them.
    Tensor out = outputLike(context, 0, indicesTensor.shape(), x);
    const std::size_t bytes = elementBytes(context, x);
    const auto inSplit = kernels::splitAt(x.shape(), axis);
    const auto outSplit = kernels::splitAt(indicesTensor.shape(), axis);
    const auto* source = static_cast<const std::uint8_t*>(x.rawData());
    auto* target = static_cast<std::uint8_t*>(writableBytes(out));
    for (std::int64_t o = 0; o < outSplit.outer; ++o)
        for (std::int64_t j = 0; j < outSplit.extent; ++j)
            for (std::int64_t i = 0; i < outSplit.inner; ++i) {
                const std::int64_t at = (o * outSplit.extent + j) * outSplit.inner + i;
                // x may have another extent along the axis than indices, hence the separate split.
                // In the example above, o = 1 has at = 1 and from = 1 * 3 + 0 = 3, the value 4.
                const std::int64_t from = (o * inSplit.extent + indices[static_cast<std::size_t>(at)]) * inSplit.inner + i;
                std::copy_n(source + from * bytes, bytes, target + at * bytes);
            }
    context.setOutput(0, std::move(out));
}

// Treats the last two axes as matrices and the axes before them as a batch. lower and upper count
// the diagonals kept on each side of the main one, which itself always stays.
void runBandPart(OperationContext& context) {
    const Tensor& x = context.input("x");
    if (x.rank() < 2) context.fail("x needs at least two axes");
    const std::int64_t lower = context.integer("lower", -1);
    const std::int64_t upper = context.integer("upper", -1);
    Tensor out = outputLike(context, 0, x.shape(), x);
    const std::size_t bytes = elementBytes(context, x);
    const std::int64_t rows = x.shape()[x.rank() - 2];
    const std::int64_t columns = x.shape()[x.rank() - 1];
    // Matrices without elements are handled first, as the division would otherwise be by zero.
    const std::int64_t matrices = rows * columns == 0 ? 0 : x.count() / (rows * columns);
    const auto* source = static_cast<const std::uint8_t*>(x.rawData());
    auto* target = static_cast<std::uint8_t*>(writableBytes(out));
    // Negative bounds keep the whole triangle on that side; outside the band the result is zero.
    for (std::int64_t m = 0; m < matrices; ++m)
        for (std::int64_t r = 0; r < rows; ++r)
            for (std::int64_t c = 0; c < columns; ++c) {
                // r - c is the distance below the main diagonal, c - r the distance above it. With
                // lower = 0 and upper = -1, row 2, column 1 is cleared and row 1, column 2 is
                // kept.
                const bool inBand = (lower < 0 || r - c <= lower) && (upper < 0 || c - r <= upper);
                const std::int64_t at = (m * rows + r) * columns + c;
                if (inBand) std::copy_n(source + at * bytes, bytes, target + at * bytes);
                else std::fill_n(target + at * bytes, bytes, std::uint8_t{0});
            }
    context.setOutput(0, std::move(out));
}

// The number of rows is known only after the scan, so positions are collected first and the output
// is allocated afterwards.
void runNonZero(OperationContext& context) {
    const Tensor& x = context.input("x");
    const FloatOperand values(x);
    const auto rank = static_cast<std::int64_t>(x.rank());
    const Shape strides = kernels::contiguousStrides(x.shape());
    // One row per element that is not zero, in row-major order, holding its position on every axis.
    std::vector<std::int32_t> positions;
    for (std::int64_t at = 0; at < x.count(); ++at) {
        // Negative zero compares equal to 0 and is skipped; NaN does not, so it is reported.
        if (values.data()[at] == 0.0f) continue;
        // Dividing by the stride and taking the remainder by the size recovers a coordinate. Shape
        // [2, 3] has strides 3 and 1, so at = 5 gives 5 / 3 % 2 = 1 and 5 / 1 % 3 = 2.
        for (std::int64_t d = 0; d < rank; ++d)
            positions.push_back(static_cast<std::int32_t>(at / strides[static_cast<std::size_t>(d)] %
                                                          x.shape()[static_cast<std::size_t>(d)]));
    }
    // A scalar adds nothing to positions and has rank 0, which cannot be divided by, so its value
    // is tested directly. The result shape is then [1, 0] or [0, 0].
    const std::int64_t found = rank == 0 ? (x.count() > 0 && values.data()[0] != 0.0f ? 1 : 0)
                                         : static_cast<std::int64_t>(positions.size()) / rank;
    Tensor out = context.makeUninitializedOutput(0, Shape{found, rank});
    if (out.kind() == StorageKind::float32) context.fail("the result must be an integer tensor");
    storeIntegers(out, positions.data());
    context.setOutput(0, std::move(out));
}

}  // namespace

void registerIndexingOperations(OperationRegistry& registry) {
    registry.add("cumsum", runCumsum);
    registry.add("topk", runTopk);
    registry.add("argsort", runArgsort);
    registry.add("one_hot", runOneHot);
    registry.add("gather_along_axis", runGatherAlongAxis);
    registry.add("band_part", runBandPart);
    registry.add("non_zero", runNonZero);
}

}  // namespace ml::mil::ops
