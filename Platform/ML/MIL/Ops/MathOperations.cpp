// Further element-by-element functions (activations with a parameter, trigonometry, rounding)
// and the reductions that need more than a running sum or extreme (product, norms, log-sum-exp).

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

// Applies `f` to every element of the float input "x" into a float result of the same shape.
template <class F>
void runMap(OperationContext& context, F f) {
    // The operand stays in scope for the whole loop because `in` is taken from it.
    const FloatOperand x(context.input("x"));
    // Uninitialised storage is enough here, since the loop below writes each of the n results
    // exactly once.
    Tensor out = context.makeUninitializedOutput(0, x.shape());
    if (out.kind() != StorageKind::float32) context.fail("the result must be a float tensor");
    const float* in = x.data();
    float* result = out.floats();
    const std::int64_t n = out.count();
    for (std::int64_t i = 0; i < n; ++i) result[i] = f(in[i]);
    context.setOutput(0, std::move(out));
}

// Registers a function without parameters under `name`. `f` is captured by value because the
// registered lambda runs long after this call has returned.
template <class F>
void addMap(OperationRegistry& registry, const char* name, F f) {
    registry.add(name, [f](OperationContext& context) { runMap(context, f); });
}

// Uses log(1 + e^v) = max(v, 0) + log(1 + e^-|v|), so exp() only sees arguments of zero or less
// and stays within 0..1. For v = 100 the second term vanishes and the result is 100; for v = -20
// the result is about 2.06e-9, where 1 + e^v in float would round to 1 and give 0.
float softplus(float v) {
    // log(1 + e^v) without overflow for large v and without losing small values for very negative v.
    return std::max(v, 0.0f) + std::log1p(std::exp(-std::fabs(v)));
}

float sign(float v) {
    // Without this test a NaN would fail both comparisons below and come out as 0.
    if (std::isnan(v)) return v;
    // The difference of the two comparisons gives 1, 0 or -1; for v = -3 it is 0 - 1 = -1, and
    // both zeros give 0.
    return static_cast<float>((v > 0.0f) - (v < 0.0f));
}

// Selects both what is added up per result and what is done to the total at the end. l2 and
// sumSquare gather the same sum and differ only in the final square root; logSum takes the log of
// a plain sum, logSumExp the log of a sum of exponentials.
enum class Accumulation { product, l1, l2, sumSquare, logSum, logSumExp };

// Reduces x over `axes` (empty = all) with a per-result double accumulator; each input element
// finds its result through strides that are zero along the reduced axes.
void runAccumulatingReduce(OperationContext& context, Accumulation kind) {
    const Tensor& x = context.input("x");
    std::vector<std::size_t> axes;
    if (context.has("axes")) axes = axesOf(context, context.integers("axes"), x.rank());
    const bool keepDims = context.boolean("keep_dims", false);
    // The element count of this shape has to match the product of `kept` below, because the
    // accumulators are sized from the one and addressed through strides built from the other.
    // keep_dims changes only the shape, not the count or the order of the results.
    Tensor out = context.makeUninitializedOutput(0, reducedShape(x.shape(), axes, keepDims));
    if (out.kind() != StorageKind::float32) context.fail("the result must be a float tensor");

    const Shape& dims = x.shape();
    const std::size_t rank = dims.size();
    // `kept` is x's shape with 1 on each reduced axis, whatever keep_dims says. For x = [2, 3, 4]
    // reduced over axis 1 it is [2, 1, 4].
    Shape kept(rank, 1);
    // With no axes given each flag starts as true, so the whole tensor collapses into one result.
    std::vector<bool> reduced(rank, axes.empty());
    for (std::size_t axis : axes) reduced[axis] = true;
    for (std::size_t d = 0; d < rank; ++d)
        if (!reduced[d]) kept[d] = dims[d];
    // Continuing the example, the strides of [2, 1, 4] are [4, 4, 1] and become [4, 0, 1] once the
    // reduced axis is zeroed. Element (1, 2, 3) then lands in result 4 + 0 + 3 = 7, as do (1, 0,
    // 3) and (1, 1, 3).
    Shape outStrides = kernels::contiguousStrides(kept);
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
            // Advances like an odometer, last axis first. When an axis runs past its end, its
            // whole contribution is taken back and the carry goes to the axis before it: with the
            // strides [4, 0, 1], leaving index 3 on the last axis takes target from 3 to 4 and
            // back to 0. For rank 0 the loop does not run and target stays 0.
            for (std::size_t d = rank; d-- > 0;) {
                target += outStrides[d];
                if (++index[d] < dims[d]) break;
                target -= outStrides[d] * dims[d];
                index[d] = 0;
            }
        }
    };

    // Each accumulator starts at the neutral value of its operation, so a result that receives no
    // elements is 1 for a product and 0 for the norms and squares.
    std::vector<double> acc(static_cast<std::size_t>(resultCount), kind == Accumulation::product ? 1.0 : 0.0);
    std::vector<double> peak;
    switch (kind) {
    case Accumulation::product: forEach([&](std::int64_t t, float v) { acc[t] *= v; }); break;
    case Accumulation::l1: forEach([&](std::int64_t t, float v) { acc[t] += std::fabs(v); }); break;
    case Accumulation::l2:
    // Widening before the multiplication keeps large squares finite: 1e20 squared is 1e40, beyond
    // the range of float.
    case Accumulation::sumSquare: forEach([&](std::int64_t t, float v) { acc[t] += double(v) * v; }); break;
    case Accumulation::logSum: forEach([&](std::int64_t t, float v) { acc[t] += v; }); break;
    case Accumulation::logSumExp:
        // The largest value is taken out first so exp() cannot overflow.
        peak.assign(acc.size(), -std::numeric_limits<double>::infinity());
        // The peaks must be complete before the second walk starts, as each exponent is taken
        // relative to the final peak of its result.
        forEach([&](std::int64_t t, float v) { peak[t] = std::max(peak[t], double(v)); });
        forEach([&](std::int64_t t, float v) {
            // An infinite peak is skipped because infinity minus infinity would put a NaN into the
            // sum; the final step returns that peak itself.
            if (std::isfinite(peak[t])) acc[t] += std::exp(double(v) - peak[t]);
        });
        break;
    }
    float* result = out.floats();
    // Finishing happens once per result, after all the inputs are in. Product, l1 and sumSquare
    // need no further step and fall to the default case.
    for (std::int64_t t = 0; t < resultCount; ++t) {
        double r = acc[t];
        switch (kind) {
        case Accumulation::l2: r = std::sqrt(r); break;
        case Accumulation::logSum: r = std::log(r); break;
        // Adds the peak back, since log(sum of e^v) = peak + log(sum of e^(v - peak)). Two inputs
        // of 1000 give a sum of 2 and a result of about 1000.693, although e^1000 does not fit in
        // a double.
        case Accumulation::logSumExp: r = std::isfinite(peak[t]) ? peak[t] + std::log(r) : peak[t]; break;
        default: break;
        }
        result[t] = static_cast<float>(r);
    }
    context.setOutput(0, std::move(out));
}

}  // namespace

// Functions with a parameter get their own lambda, because alpha or epsilon can only be read from
// the context of a particular run; the others go through addMap.
void registerMathOperations(OperationRegistry& registry) {
    registry.add("leaky_relu", [](OperationContext& context) {
        const auto alpha = static_cast<float>(context.number("alpha", 0.01));
        runMap(context, [alpha](float v) { return v >= 0.0f ? v : alpha * v; });
    });
    registry.add("elu", [](OperationContext& context) {
        const auto alpha = static_cast<float>(context.number("alpha", 1.0));
        // expm1 keeps small negative inputs: for v = -1e-8, exp(v) in float rounds to 1, and
        // subtracting 1 would leave 0.
        runMap(context, [alpha](float v) { return v > 0.0f ? v : alpha * std::expm1(v); });
    });
    registry.add("inverse", [](OperationContext& context) {
        const auto epsilon = static_cast<float>(context.number("epsilon", 1e-4));
        // epsilon is added to v itself, not to its magnitude, so with the default an input of 0
        // gives about 10000.
        runMap(context, [epsilon](float v) { return 1.0f / (v + epsilon); });
    });
    registry.add("relu6", [](OperationContext& context) {
        runMap(context, [](float v) { return std::min(std::max(v, 0.0f), 6.0f); });
    });
    registry.add("thresholded_relu", [](OperationContext& context) {
        const auto alpha = static_cast<float>(context.number("alpha", 1.0));
        // The comparison is strict, so a value equal to alpha becomes 0; values above alpha pass
        // unchanged rather than shifted down by it.
        runMap(context, [alpha](float v) { return v > alpha ? v : 0.0f; });
    });
    addMap(registry, "softplus", softplus);
    addMap(registry, "softsign", [](float v) { return v / (1.0f + std::fabs(v)); });
    addMap(registry, "erf", [](float v) { return std::erf(v); });
    addMap(registry, "sin", [](float v) { return std::sin(v); });
    addMap(registry, "cos", [](float v) { return std::cos(v); });
    addMap(registry, "tan", [](float v) { return std::tan(v); });
    addMap(registry, "asin", [](float v) { return std::asin(v); });
    addMap(registry, "acos", [](float v) { return std::acos(v); });
    addMap(registry, "atan", [](float v) { return std::atan(v); });
    addMap(registry, "sinh", [](float v) { return std::sinh(v); });
    addMap(registry, "cosh", [](float v) { return std::cosh(v); });
    addMap(registry, "atanh", [](float v) { return std::atanh(v); });
    addMap(registry, "exp2", [](float v) { return std::exp2(v); });
    addMap(registry, "floor", [](float v) { return std::floor(v); });
    addMap(registry, "ceil", [](float v) { return std::ceil(v); });
    // Halves go to the even neighbour, as numpy rounds (the default rounding mode of nearbyint).
    addMap(registry, "round", [](float v) { return std::nearbyint(v); });
    addMap(registry, "sign", sign);

    const std::pair<const char*, Accumulation> reductions[] = {
        {"reduce_prod", Accumulation::product},          {"reduce_l1_norm", Accumulation::l1},
        {"reduce_l2_norm", Accumulation::l2},            {"reduce_sum_square", Accumulation::sumSquare},
        {"reduce_log_sum", Accumulation::logSum},        {"reduce_log_sum_exp", Accumulation::logSumExp},
    };
    // `kind` is copied into each lambda, as the table is local to this function and gone when the
    // operations run.
    for (const auto& [name, kind] : reductions)
        registry.add(name, [kind](OperationContext& context) { runAccumulatingReduce(context, kind); });
}

}  // namespace ml::mil::ops
