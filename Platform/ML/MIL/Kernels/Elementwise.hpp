#pragma once
// Element-by-element kernels: unary functions, binary operators with numpy broadcasting,
// comparisons and selection. Every loop is a plain loop over contiguous runs, with the
// function chosen once per call, so the compiler can vectorise the body.

#include <cstdint>

#include "Platform/ML/MIL/Kernels/Dims.hpp"

namespace ml::mil::kernels {

enum class UnaryFunction {
    sqrt,
    rsqrt,  // 1 / sqrt(x + epsilon), exact (no fast approximation)
    square,
    exp,
    log,  // log(x + epsilon)
    abs,
    relu,
    sigmoid,
    tanh,
    silu,
    geluExact,    // 0.5 x (1 + erf(x / sqrt 2))
    geluTanh,     // 0.5 x (1 + tanh(sqrt(2 / pi) (x + 0.044715 x^3)))
    geluSigmoid,  // x sigmoid(1.702 x)
};

/// out[i] = f(x[i]); in place allowed. `epsilon` is used by rsqrt and log only.
void unary(UnaryFunction function, const float* x, float* out, std::int64_t n, float epsilon = 0.0f);
/// out[i] = min(max(x[i], low), high); in place allowed.
void clip(const float* x, float* out, std::int64_t n, float low, float high);

enum class BinaryFunction { add, sub, mul, div, pow, maximum, minimum, floorDiv, mod };

/// out = f(a, b) with numpy broadcasting; `out` has broadcastShapes(aDims, bDims).
void binary(BinaryFunction function, const float* a, const Dims& aDims, const float* b, const Dims& bDims, float* out);
/// Integer form: div truncates toward zero, floorDiv and mod round toward minus infinity
/// (numpy's integer semantics); dividing by zero throws KernelError.
void binary(BinaryFunction function, const std::int32_t* a, const Dims& aDims, const std::int32_t* b,
            const Dims& bDims, std::int32_t* out);

enum class Comparison { less, lessEqual, greater, greaterEqual, equal, notEqual };

/// out = a op b as 0/1 bytes, broadcast.
void compare(Comparison comparison, const float* a, const Dims& aDims, const float* b, const Dims& bDims,
             std::uint8_t* out);
void compare(Comparison comparison, const std::int32_t* a, const Dims& aDims, const std::int32_t* b,
             const Dims& bDims, std::uint8_t* out);

enum class LogicalFunction { logicalAnd, logicalOr, logicalXor };
void logical(LogicalFunction function, const std::uint8_t* a, const Dims& aDims, const std::uint8_t* b,
             const Dims& bDims, std::uint8_t* out);
/// out[i] = !x[i] (0/1 bytes).
void logicalNot(const std::uint8_t* x, std::uint8_t* out, std::int64_t n);

/// out = condition ? a : b, all three broadcast to the output shape `outDims`.
void select(const std::uint8_t* condition, const Dims& conditionDims, const float* a, const Dims& aDims,
            const float* b, const Dims& bDims, float* out, const Dims& outDims);
void select(const std::uint8_t* condition, const Dims& conditionDims, const std::int32_t* a, const Dims& aDims,
            const std::int32_t* b, const Dims& bDims, std::int32_t* out, const Dims& outDims);

/// Writes `source` (shape `sourceDims`) broadcast to `outDims` (the general form behind tile
/// of size-1 axes and of select's operands).
void broadcastTo(const float* source, const Dims& sourceDims, float* out, const Dims& outDims);

}  // namespace ml::mil::kernels
