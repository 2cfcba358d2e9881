// Ordering along an axis: topk and argsort.

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

// The positions 0..extent-1 of one lane, ordered by value; equal values keep their order
// (the earlier position first) whichever the direction, as a stable sort does.
void orderLane(const float* lane, std::int64_t extent, std::int64_t stride, bool ascending,
               std::vector<std::int32_t>& order) {
    // The buffer is resized and refilled for every lane, so the caller can reuse one vector
    // throughout.
    order.resize(static_cast<std::size_t>(extent));
    std::iota(order.begin(), order.end(), 0);
    // Neighbours along the axis lie stride elements apart in memory.
    auto value = [&](std::int32_t k) { return lane[k * stride]; };
    // Descending order uses its own comparison, as reversing an ascending result would also
    // reverse ties. The lane 3, 1, 3 gives positions 0, 2, 1 descending and 1, 0, 2 ascending.
    if (ascending)
        std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return value(a) < value(b); });
    else
        std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return value(a) > value(b); });
}

// Orders every lane along `axis` and hands each lane's first `k` positions to `emit`.
template <class Emit>
void forEachOrderedLane(const FloatOperand& values, std::size_t axis, bool ascending, Emit emit) {
    // Each pair of o and i names one lane; the lane's elements are inner apart.
    const auto split = kernels::splitAt(values.shape(), axis);
    std::vector<std::int32_t> order;
    for (std::int64_t o = 0; o < split.outer; ++o)
        for (std::int64_t i = 0; i < split.inner; ++i) {
            // For shape [2,3,4] and axis 1, o = 1 and i = 2 start at 1 * 3 * 4 + 2 = 14, and the
            // lane continues at 18 and 22.
            const float* lane = values.data() + o * split.extent * split.inner + i;
            orderLane(lane, split.extent, split.inner, ascending, order);
            // emit sees the whole ordering and takes what it needs: topk the first k entries,
            // argsort all of them. The next lane overwrites order, so emit must copy from it.
            emit(o, i, lane, order);
        }
}

void runTopk(OperationContext& context) {
    const Tensor& x = context.input("x");
    const std::size_t axis = axisOf(context, context.integer("axis", -1), x.rank());
    const std::int64_t k = context.integer("k", 1);
    const bool ascending = context.boolean("ascending", false);
    const std::int64_t extent = x.rank() == 0 ? 1 : x.shape()[axis];
    // The bound lets the first k entries of each ordering be read unchecked.
    if (k < 1 || k > extent)
        context.fail("k = " + std::to_string(k) + " is outside 1.." + std::to_string(extent) + " along axis " +
                     std::to_string(axis));
    Shape shape = x.shape();
    shape[axis] = k;
    Tensor values = floatResult(context, 0, shape);
    // The positions are a second output, gathered only when the program asks for it.
    const bool withIndices = context.outputCount() > 1;
    std::vector<std::int32_t> indices(withIndices ? static_cast<std::size_t>(values.count()) : 0);
    const FloatOperand in(x);
    const auto split = kernels::splitAt(x.shape(), axis);
    // sort (iOS16 on, true by default): false keeps the k picked values in their order along the axis.
    const bool sorted = context.boolean("sort", true);
    std::vector<std::int64_t> picked(static_cast<std::size_t>(k));
    forEachOrderedLane(in, axis, ascending, [&](std::int64_t o, std::int64_t i, const float* lane, const auto& order) {
        for (std::int64_t j = 0; j < k; ++j) picked[static_cast<std::size_t>(j)] = order[j];
        // Sorting the positions, not the values, restores the order along the axis. For the lane
        // 7, 1, 9 with k = 2, largest first, the picks are 2 and 0, giving 9, 7; unsorted they
        // become 0 and 2, giving 7, 9.
        if (!sorted) std::sort(picked.begin(), picked.end());
        for (std::int64_t j = 0; j < k; ++j) {
            // The output has k entries along the axis, so k takes the place of extent. With k = 2
            // and inner 4, o = 1, j = 1 and i = 3 give 8 + 4 + 3 = 15.
            const std::int64_t at = o * k * split.inner + j * split.inner + i;
            values.floats()[at] = lane[picked[static_cast<std::size_t>(j)] * split.inner];
            if (withIndices) indices[at] = static_cast<std::int32_t>(picked[static_cast<std::size_t>(j)]);
        }
    });
    setFloatResult(context, 0, std::move(values));
    if (withIndices) {
        Tensor positions = context.makeOutput(1, shape);
        storeIntegers(positions, indices.data());
        context.setOutput(1, std::move(positions));
    }
}

// Entry j along the axis receives the input position of the value that ranks j-th, so the lane 5,
// 9, 7 gives 1, 2, 0 in the default descending order.
void runArgsort(OperationContext& context) {
    const Tensor& x = context.input("x");
    const std::size_t axis = axisOf(context, context.integer("axis", -1), x.rank());
    const bool ascending = context.boolean("ascending", false);
    Tensor out = context.makeOutput(0, x.shape());
    std::vector<std::int32_t> indices(static_cast<std::size_t>(out.count()));
    const FloatOperand in(x);
    const auto split = kernels::splitAt(x.shape(), axis);
    forEachOrderedLane(in, axis, ascending, [&](std::int64_t o, std::int64_t i, const float*, const auto& order) {
        // The output has x's shape, so its offsets use the full extent where topk uses k.
        for (std::int64_t j = 0; j < split.extent; ++j)
            indices[o * split.extent * split.inner + j * split.inner + i] = order[j];
    });
    // Positions are gathered as int32 first, and storeIntegers then puts them into the output
    // tensor.
    storeIntegers(out, indices.data());
    context.setOutput(0, std::move(out));
}

}  // namespace

void registerSortOperations(OperationRegistry& registry) {
    registry.add("topk", runTopk);
    registry.add("argsort", runArgsort);
}

}  // namespace ml::mil::ops
