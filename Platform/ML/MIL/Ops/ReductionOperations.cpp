// Every reduce_* operation: sum, mean, max, min, argmax, argmin, and those that need more than a
// running sum or extreme (product, the norms, sum of squares, log-sum, log-sum-exp).

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "Platform/ML/MIL/Kernels/Reduction.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

using kernels::ReduceFunction;

// Sum, mean, max and min differ only in the function handed to kernels::reduce. Without an axes
// input the list stays empty, and the output shape and the kernel both receive that same list, so
// they must agree on what empty means.
void runReduce(OperationContext& context, ReduceFunction function) {
    const Tensor& x = context.input("x");
    std::vector<std::size_t> axes;
    if (context.has("axes")) {
        axes = axesOf(context, context.integers("axes"), x.rank());
    }
    const bool keepDims = context.boolean("keep_dims", false);
    Tensor out = floatResult(context, 0, reducedShape(x.shape(), axes, keepDims), true);
    const FloatOperand values(x);
    runKernel(context, [&] { kernels::reduce(function, values.data(), x.shape(), axes, out.floats()); });
    setFloatResult(context, 0, std::move(out));
}

// Finds the position of the largest or smallest value along one axis, -1 when the program gives
// none. The results are indices, so the kernel fills an int32 buffer with one slot per result and
// storeIntegers carries them into the output.
void runArgReduce(OperationContext& context, bool maximum) {
    const Tensor& x = context.input("x");
    const std::size_t axis = axisOf(context, context.integer("axis", -1), x.rank());
    const bool keepDims = context.boolean("keep_dims", false);
    Tensor out = context.makeOutput(0, reducedShape(x.shape(), {axis}, keepDims));
    const FloatOperand values(x);
    std::vector<std::int32_t> indices(static_cast<std::size_t>(out.count()));
    runKernel(context, [&] {
        if (maximum) kernels::argmax(values.data(), x.shape(), axis, indices.data());
        else kernels::argmin(values.data(), x.shape(), axis, indices.data());
    });
    storeIntegers(out, indices.data());
    context.setOutput(0, std::move(out));
}

// Each kind fixes three things in runAccumulatingReduce: the start value of the accumulator, what
// one element adds to it, and the last step applied to the total.
enum class Accumulation { product, l1, l2, sumSquare, logSum, logSumExp };

// Reduces x over `axes` (empty = all) with a per-result double accumulator; each input element
// finds its result through strides that are zero along the reduced axes.
void runAccumulatingReduce(OperationContext& context, Accumulation kind) {
    const Tensor& x = context.input("x");
    std::vector<std::size_t> axes;
    if (context.has("axes")) axes = axesOf(context, context.integers("axes"), x.rank());
    const bool keepDims = context.boolean("keep_dims", false);
    Tensor out = floatResult(context, 0, reducedShape(x.shape(), axes, keepDims));

    const Shape& dims = x.shape();
    const std::size_t rank = dims.size();
    Shape kept(rank, 1);
    // With no axes every flag starts out true, so all dimensions collapse into one result.
    std::vector<bool> reduced(rank, axes.empty());
    for (std::size_t axis : axes) reduced[axis] = true;
    for (std::size_t d = 0; d < rank; ++d)
        if (!reduced[d]) kept[d] = dims[d];
    Shape outStrides = kernels::contiguousStrides(kept);
    // A zero stride keeps the result index still while a reduced axis advances. For x of [2, 3]
    // reduced over axis 1 the strides become [1, 0] and the six elements go to results 0, 0, 0, 1,
    // 1, 1; over axis 0 they become [0, 1], giving 0, 1, 2, 0, 1, 2.
    for (std::size_t d = 0; d < rank; ++d)
        if (reduced[d]) outStrides[d] = 0;

    const FloatOperand values(x);
    const float* in = values.data();
    const std::int64_t resultCount = out.count();
    const std::int64_t n = x.count();
    // Walks every input element with a running multi-index, calling visit(resultIndex, value).
    auto forEach = [&](auto visit) {
        Shape index(rank, 0);
        std::int64_t target = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            visit(target, in[i]);
            // Advances like an odometer, last axis first. An axis that reaches its end takes back
            // all it added to target and carries into the axis before it, so target always matches
            // index without being recomputed.
            for (std::size_t d = rank; d-- > 0;) {
                target += outStrides[d];
                if (++index[d] < dims[d]) break;
                target -= outStrides[d] * dims[d];
                index[d] = 0;
            }
        }
    };

    // The start value is also the total when there are no input elements: a product gives 1, a
    // norm 0, and log-sum the log of 0, minus infinity.
    std::vector<double> acc(static_cast<std::size_t>(resultCount), kind == Accumulation::product ? 1.0 : 0.0);
    std::vector<double> peak;
    switch (kind) {
    case Accumulation::product: forEach([&](std::int64_t t, float v) { acc[t] *= v; }); break;
    case Accumulation::l1: forEach([&](std::int64_t t, float v) { acc[t] += std::fabs(v); }); break;
    case Accumulation::l2:
    // Widening before the multiplication matters: 1e30 squared fits a double but not a float. The
    // l2 norm shares this sum and takes its root at the end.
    case Accumulation::sumSquare: forEach([&](std::int64_t t, float v) { acc[t] += double(v) * v; }); break;
    case Accumulation::logSum: forEach([&](std::int64_t t, float v) { acc[t] += v; }); break;
    case Accumulation::logSumExp:
        // The largest value is taken out first so exp() cannot overflow.
        peak.assign(acc.size(), -std::numeric_limits<double>::infinity());
        forEach([&](std::int64_t t, float v) { peak[t] = std::max(peak[t], double(v)); });
        // Sums exp(v - peak), so each term is at most 1. For 1000 and 1000 the total is 2 and the
        // result 1000 + log 2, where exp(1000) itself would overflow. An infinite peak is skipped,
        // because infinity minus infinity is NaN; the last step then returns the peak itself.
        forEach([&](std::int64_t t, float v) {
            if (std::isfinite(peak[t])) acc[t] += std::exp(double(v) - peak[t]);
        });
        break;
    }
    float* result = out.floats();
    for (std::int64_t t = 0; t < resultCount; ++t) {
        double r = acc[t];
        switch (kind) {
        case Accumulation::l2: r = std::sqrt(r); break;
        case Accumulation::logSum: r = std::log(r); break;
        case Accumulation::logSumExp: r = std::isfinite(peak[t]) ? peak[t] + std::log(r) : peak[t]; break;
        default: break;
        }
        result[t] = static_cast<float>(r);
    }
    setFloatResult(context, 0, std::move(out));
}

}  // namespace

void registerReductionOperations(OperationRegistry& registry) {
    registry.add("reduce_sum", [](OperationContext& c) { runReduce(c, ReduceFunction::sum); });
    registry.add("reduce_mean", [](OperationContext& c) { runReduce(c, ReduceFunction::mean); });
    registry.add("reduce_max", [](OperationContext& c) { runReduce(c, ReduceFunction::max); });
    registry.add("reduce_min", [](OperationContext& c) { runReduce(c, ReduceFunction::min); });
    registry.add("reduce_argmax", [](OperationContext& c) { runArgReduce(c, true); });
    registry.add("reduce_argmin", [](OperationContext& c) { runArgReduce(c, false); });
    const std::pair<const char*, Accumulation> reductions[] = {
        {"reduce_prod", Accumulation::product},          {"reduce_l1_norm", Accumulation::l1},
        {"reduce_l2_norm", Accumulation::l2},            {"reduce_sum_square", Accumulation::sumSquare},
        {"reduce_log_sum", Accumulation::logSum},        {"reduce_log_sum_exp", Accumulation::logSumExp},
    };
    for (const auto& [name, kind] : reductions)
        registry.add(name, [kind](OperationContext& context) { runAccumulatingReduce(context, kind); });
}

}  // namespace ml::mil::ops
