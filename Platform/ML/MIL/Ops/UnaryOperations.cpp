// Element-by-element functions of one tensor: arithmetic and transcendental functions, rounding,
// the activations (with and without parameters), clip and cast.

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>
#include <limits>
#include <utility>

#include "Platform/ML/MIL/Kernels/Elementwise.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

using kernels::UnaryFunction;

// epsilon goes to the kernel whatever the function is; only rsqrt and log below pass a value other
// than zero.
void runUnary(OperationContext& context, UnaryFunction function, float epsilon) {
    const FloatOperand x(context.input("x"));
    Tensor out = floatResult(context, 0, x.shape());
    kernels::unary(function, x.data(), out.floats(), out.count(), epsilon);
    setFloatResult(context, 0, std::move(out));
}

// The lambda captures the function by value because it runs long after this call has returned.
void addUnary(OperationRegistry& registry, const char* name, UnaryFunction function) {
    registry.add(name, [function](OperationContext& context) { runUnary(context, function, 0.0f); });
}

// Applies `f` to every element of the float input "x" into a float result of the same shape.
template <class F>
void runMap(OperationContext& context, F f) {
    // f is a template parameter, so the compiler can inline it into the loop; the registry's
    // indirect call is paid once per operation and not once per element.
    const FloatOperand x(context.input("x"));
    Tensor out = floatResult(context, 0, x.shape());
    const float* in = x.data();
    float* result = out.floats();
    const std::int64_t n = out.count();
    for (std::int64_t i = 0; i < n; ++i) result[i] = f(in[i]);
    setFloatResult(context, 0, std::move(out));
}

// f is copied into the registered lambda, so whatever it captures must be held by value.
template <class F>
void addMap(OperationRegistry& registry, const char* name, F f) {
    registry.add(name, [f](OperationContext& context) { runMap(context, f); });
}

// Uses log(1 + e^v) = max(v, 0) + log(1 + e^-|v|), whose exponent is never positive. For v = 100 a
// direct e^v overflows fp32, while this gives 100. For v = -20 the sum 1 + e^v would round to 1
// and the log to 0, while log1p keeps about 2.1e-9.
float softplus(float v) {
    // log(1 + e^v) without overflow for large v and without losing small values for very negative v.
    return std::max(v, 0.0f) + std::log1p(std::exp(-std::fabs(v)));
}

float sign(float v) {
    // Both comparisons below are false for NaN, which would turn it into 0; returning it early
    // keeps it visible. Either zero gives 0.
    if (std::isnan(v)) return v;
    return static_cast<float>((v > 0.0f) - (v < 0.0f));
}

void runClip(OperationContext& context) {
    const FloatOperand x(context.input("x"));
    // alpha is the lower bound and beta the upper one, and neither has a fallback value here.
    const auto low = static_cast<float>(context.number("alpha"));
    const auto high = static_cast<float>(context.number("beta"));
    Tensor out = context.makeOutput(0, x.shape());
    kernels::clip(x.data(), out.floats(), out.count(), low, high);
    context.setOutput(0, std::move(out));
}

void runGelu(OperationContext& context) {
    const std::string mode = context.string("mode", "EXACT");
    // An absent mode means EXACT. An unknown spelling is an error and does not fall back to it.
    UnaryFunction function = UnaryFunction::geluExact;
    if (mode == "TANH_APPROXIMATION") function = UnaryFunction::geluTanh;
    else if (mode == "SIGMOID_APPROXIMATION") function = UnaryFunction::geluSigmoid;
    else if (mode != "EXACT") context.fail("unknown mode \"" + mode + "\"");
    runUnary(context, function, 0.0f);
}

void runCast(OperationContext& context) {
    const Tensor& x = context.input("x");
    const std::string target = context.string("dtype");
    const auto dtype = dtypeFromName(target);
    if (!dtype) context.fail("unknown dtype \"" + target + "\"");
    // The declared result type wins over the spelling (an fp16 result is rounded by the
    // executor); both must at least store alike.
    const DType declared = context.outputType(0).dtype;
    // fp16 values are held in fp32 storage, so a dtype of "fp32" with a declared fp16 result
    // passes, while an integer dtype with a floating-point result is refused.
    if (storageKind(*dtype) != storageKind(declared))
        context.fail("dtype \"" + target + "\" disagrees with the declared " + context.outputType(0).text());
    Tensor out = x.cast(declared);
    context.setOutput(0, std::move(out));
}

// Applies f(value, channel) along axis 1 of x [B, C, ...]: the activations with one parameter per
// channel (prelu, softplus_parametric), whose parameters hold C values (or one for every channel).
template <class F>
void runPerChannel(OperationContext& context, std::initializer_list<const char*> parameters, F f) {
    const FloatOperand x(context.input("x"));
    // Axis 1 is read next, so the rank must be known to reach it.
    if (x.shape().size() < 2) context.fail("x must be [B, C, ...]");
    const std::int64_t channels = x.shape()[1];
    std::vector<std::vector<float>> values;
    for (const char* name : parameters) {
        values.push_back(context.input(name).toFloats());
        // A single value is shared by every channel; other counts must match exactly, or the
        // lookup by channel below would run past the end.
        const auto count = static_cast<std::int64_t>(values.back().size());
        if (count != channels && count != 1)
            context.fail(std::string(name) + " needs one value per channel (" + std::to_string(channels) + ")");
    }
    Tensor out = floatResult(context, 0, x.shape());
    // inner is the number of consecutive elements belonging to one channel of one batch entry. An
    // empty batch or channel axis gives 0 and avoids a division by zero.
    const std::int64_t inner = channels == 0 || x.shape()[0] == 0 ? 0 : kernels::elementCount(x.shape()) / (x.shape()[0] * channels);
    const std::int64_t n = out.count();
    float* result = out.floats();
    for (std::int64_t i = 0; i < n; ++i) {
        // For x [2, 3, 4] inner is 4, so element 17 gives 17 / 4 = 4 and 4 % 3 = 1: channel 1 of
        // the second batch entry.
        const auto c = static_cast<std::size_t>(inner == 0 ? 0 : (i / inner) % channels);
        // k is the position of a name in the parameters list. The lambda refers to c of this pass,
        // so f must not keep it.
        auto parameter = [&](std::size_t k) { return values[k].size() == 1 ? values[k][0] : values[k][c]; };
        result[i] = f(x.data()[i], parameter);
    }
    setFloatResult(context, 0, std::move(out));
}

// max(x, alpha) for float and integer data.
void runThreshold(OperationContext& context) {
    const Tensor& x = context.input("x");
    const double alpha = context.number("alpha");
    // The maximum is taken in double, so alpha is not rounded to fp32 before the comparison. A NaN
    // element stays NaN, because std::max returns its first argument when the comparison is false.
    Tensor out = floatResult(context, 0, x.shape());
    const FloatOperand values(x);
    for (std::int64_t i = 0; i < x.count(); ++i)
        out.floats()[i] = static_cast<float>(std::max(static_cast<double>(values.data()[i]), alpha));
    setFloatResult(context, 0, std::move(out));
}

}  // namespace

void registerUnaryOperations(OperationRegistry& registry) {
    registry.add("threshold", runThreshold);
    // A NaN fails v >= 0 and takes the slope branch, where the product is NaN again.
    registry.add("prelu", [](OperationContext& context) {
        runPerChannel(context, {"alpha"}, [](float v, auto parameter) { return v >= 0.0f ? v : parameter(0) * v; });
    });
    // The numbers follow the order of the names: parameter(0) is alpha, the outer scale, and
    // parameter(1) is beta, which scales the input.
    registry.add("softplus_parametric", [](OperationContext& context) {
        runPerChannel(context, {"alpha", "beta"}, [](float v, auto parameter) { return parameter(0) * softplus(parameter(1) * v); });
    });
    // The slope applies first and the cap last. With alpha = 0.5 and beta = 1, -4 becomes -2 and 3
    // becomes 1.
    registry.add("clamped_relu", [](OperationContext& context) {
        const auto alpha = static_cast<float>(context.number("alpha")), beta = static_cast<float>(context.number("beta"));
        runMap(context, [alpha, beta](float v) { return std::min(v >= 0.0f ? v : alpha * v, beta); });
    });
    registry.add("linear_activation", [](OperationContext& context) {
        const auto alpha = static_cast<float>(context.number("alpha")), beta = static_cast<float>(context.number("beta"));
        runMap(context, [alpha, beta](float v) { return alpha * v + beta; });
    });
    registry.add("scaled_tanh", [](OperationContext& context) {
        const auto alpha = static_cast<float>(context.number("alpha")), beta = static_cast<float>(context.number("beta"));
        runMap(context, [alpha, beta](float v) { return alpha * std::tanh(beta * v); });
    });
    // The line alpha * v + beta is cut to [0, 1]. With alpha = 0.2 and beta = 0.5, 1 gives 0.7, -4
    // gives 0 and 3 gives 1.
    registry.add("sigmoid_hard", [](OperationContext& context) {
        const auto alpha = static_cast<float>(context.number("alpha")), beta = static_cast<float>(context.number("beta"));
        runMap(context, [alpha, beta](float v) { return std::min(std::max(alpha * v + beta, 0.0f), 1.0f); });
    });
    addUnary(registry, "sqrt", UnaryFunction::sqrt);
    addUnary(registry, "square", UnaryFunction::square);
    addUnary(registry, "exp", UnaryFunction::exp);
    addUnary(registry, "abs", UnaryFunction::abs);
    addUnary(registry, "relu", UnaryFunction::relu);
    addUnary(registry, "sigmoid", UnaryFunction::sigmoid);
    addUnary(registry, "tanh", UnaryFunction::tanh);
    addUnary(registry, "silu", UnaryFunction::silu);
    // Registered by hand because addUnary fixes epsilon at 0 and this one comes from the
    // operation.
    registry.add("rsqrt", [](OperationContext& context) {
        runUnary(context, UnaryFunction::rsqrt, static_cast<float>(context.number("epsilon", 1e-12)));
    });
    registry.add("log", [](OperationContext& context) {
        // The default 1e-45 rounds to the smallest fp32 subnormal, so log(0) stays finite.
        runUnary(context, UnaryFunction::log, static_cast<float>(context.number("epsilon", 1e-45)));
    });
    registry.add("gelu", runGelu);
    registry.add("clip", runClip);
    registry.add("cast", runCast);
    registry.add("leaky_relu", [](OperationContext& context) {
        const auto alpha = static_cast<float>(context.number("alpha", 0.01));
        runMap(context, [alpha](float v) { return v >= 0.0f ? v : alpha * v; });
    });
    // expm1 keeps small negative inputs: e^v rounds to 1 in fp32 for v = -1e-9, so subtracting 1
    // afterwards would give 0.
    registry.add("elu", [](OperationContext& context) {
        const auto alpha = static_cast<float>(context.number("alpha", 1.0));
        runMap(context, [alpha](float v) { return v > 0.0f ? v : alpha * std::expm1(v); });
    });
    // epsilon shifts the denominator, so an input of 0 gives about 10000 with the default and not
    // infinity.
    registry.add("inverse", [](OperationContext& context) {
        const auto epsilon = static_cast<float>(context.number("epsilon", 1e-4));
        runMap(context, [epsilon](float v) { return 1.0f / (v + epsilon); });
    });
    registry.add("relu6", [](OperationContext& context) {
        runMap(context, [](float v) { return std::min(std::max(v, 0.0f), 6.0f); });
    });
    // The comparison is strict, and values that fail it become 0, not alpha. With alpha = 1, an
    // input of 1 gives 0 and 1.5 stays, whereas "threshold" would raise 0.5 to 1.
    registry.add("thresholded_relu", [](OperationContext& context) {
        const auto alpha = static_cast<float>(context.number("alpha", 1.0));
        runMap(context, [alpha](float v) { return v > alpha ? v : 0.0f; });
    });
    // The same function serves softplus_parametric, so a change to it affects both operations.
    addMap(registry, "softplus", softplus);
    addMap(registry, "softsign", [](float v) { return v / (1.0f + std::fabs(v)); });
    // The maths functions are wrapped in lambdas because each std name is a set of overloads, from
    // which the template could not deduce F; the float argument selects the fp32 version.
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
}

}  // namespace ml::mil::ops
