/*
 * Applies element-by-element arithmetic, comparisons, logic and selection to arrays whose shapes
 * may differ but broadcast together. The public functions pick a small lambda or function for the
 * requested operation and pass it to broadcastBinary or broadcastSelect. These build a
 * BroadcastWalk, which works out strides once and then calls back for each contiguous stretch of
 * the output, where a tight loop does the work. Two-operand functions derive the output shape
 * themselves, while select and broadcastTo are given it. Unary functions, clip and logicalNot need
 * no shapes and run over a flat count.
 */
#include "Platform/ML/MIL/Kernels/Elementwise.hpp"

#include "Platform/ML/MIL/Kernels/Exponential.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace ml::mil::kernels {

namespace {

// Broadcasting of up to three operands against one output shape, with adjacent axes merged
// wherever every operand walks them as one, so the innermost loop runs as long as possible.
template <std::size_t N>
struct BroadcastWalk {
    Dims dims;                              // merged output dimensions
    std::array<Dims, N> strides;            // per operand, 0 on broadcast axes

    // Left-pads each operand's shape with ones, gives it strides, then folds axes together. For
    // operands [2, 3, 4] and [4], the strides are [12, 4, 1] and [0, 0, 1]. The first two axes
    // merge and the last stays apart, which leaves dims [6, 4] with strides [4, 1] and [0, 1]: six
    // runs of four elements. Operand shapes that do not fit outDims throw here.
    BroadcastWalk(const std::array<const Dims*, N>& operands, const Dims& outDims) {
        const std::size_t rank = outDims.size();
        std::array<Dims, N> full;
        for (std::size_t k = 0; k < N; ++k) {
            const Dims& d = *operands[k];
            if (d.size() > rank) throw KernelError("operand " + dimsText(d) + " has more axes than " + dimsText(outDims));
            Dims padded(rank - d.size(), 1);
            padded.insert(padded.end(), d.begin(), d.end());
            Dims s = contiguousStrides(padded);
            for (std::size_t i = 0; i < rank; ++i) {
                // Stride 0 makes the walk read the same element again along an axis where the
                // operand has size 1.
                if (padded[i] == 1) s[i] = 0;
                else if (padded[i] != outDims[i])
                    throw KernelError("operand " + dimsText(d) + " does not broadcast to " + dimsText(outDims));
            }
            full[k] = std::move(s);
        }
        // Drop size-1 output axes, then merge neighbours.
        for (std::size_t i = 0; i < rank; ++i) {
            // A size-1 axis never moves, and keeping it would only block the merging of the axes
            // on either side.
            if (outDims[i] == 1) continue;
            if (!dims.empty()) {
                bool mergeable = true;
                // Two axes act as one if a step on the outer equals a full pass over the inner. In
                // the example above, 12 == 4*3 and 0 == 0*3 allow the first merge, but for the
                // second operand 0 != 1*4 stops the next. One operand that disagrees is enough to
                // prevent it.
                for (std::size_t k = 0; k < N; ++k)
                    if (strides[k].back() != full[k][i] * outDims[i]) mergeable = false;
                if (mergeable) {
                    dims.back() *= outDims[i];
                    // The merged axis steps like its inner part, so the inner stride replaces the
                    // outer one.
                    for (std::size_t k = 0; k < N; ++k) strides[k].back() = full[k][i];
                    continue;
                }
            }
            dims.push_back(outDims[i]);
            for (std::size_t k = 0; k < N; ++k) strides[k].push_back(full[k][i]);
        }
        // Scalars and shapes made up only of ones end up with no axes. A single axis of size 1
        // keeps dims.back() and strides.back() valid and yields one run of one element.
        if (dims.empty()) {
            dims.push_back(1);
            for (auto& s : strides) s.push_back(0);
        }
    }

    // Calls body(offsets, innerCount, innerStrides, outOffset) for every innermost run.
    template <class Body>
    void run(Body&& body) const {
        const std::size_t rank = dims.size();
        const std::int64_t inner = dims.back();
        std::array<std::int64_t, N> innerStrides;
        for (std::size_t k = 0; k < N; ++k) innerStrides[k] = strides[k].back();
        std::int64_t outer = 1;
        for (std::size_t i = 0; i + 1 < rank; ++i) outer *= dims[i];
        Dims index(rank, 0);
        std::array<std::int64_t, N> offsets{};
        for (std::int64_t o = 0; o < outer; ++o) {
            // The output is contiguous and never broadcast, so run o starts at o * inner without
            // any strides.
            body(offsets, inner, innerStrides, o * inner);
            // Advances the outer axes like an odometer, the innermost of them fastest. The offsets
            // move before the bound is tested, so an axis that wraps has added its stride exactly
            // dims[i] times; subtracting that product returns it to its start before the next axis
            // out takes a step.
            for (std::size_t i = rank - 1; i-- > 0;) {
                ++index[i];
                for (std::size_t k = 0; k < N; ++k) offsets[k] += strides[k][i];
                if (index[i] < dims[i]) break;
                for (std::size_t k = 0; k < N; ++k) offsets[k] -= strides[k][i] * dims[i];
                index[i] = 0;
            }
        }
    }
};

template <class A, class B, class R, class F>
void broadcastBinary(const A* a, const Dims& aDims, const B* b, const Dims& bDims, R* out, F f) {
    const Dims outDims = broadcastShapes(aDims, bDims);
    // broadcastShapes has already run, so incompatible shapes throw even if the output would be
    // empty.
    if (elementCount(outDims) == 0) return;
    // Equal shapes need no strides: one flat loop covers the array.
    if (aDims == bDims) {
        const std::int64_t n = elementCount(outDims);
        for (std::int64_t i = 0; i < n; ++i) out[i] = f(a[i], b[i]);
        return;
    }
    BroadcastWalk<2> walk({&aDims, &bDims}, outDims);
    walk.run([&](const std::array<std::int64_t, 2>& offsets, std::int64_t n, const std::array<std::int64_t, 2>& s,
                 std::int64_t outOffset) {
        const A* pa = a + offsets[0];
        const B* pb = b + offsets[1];
        R* po = out + outOffset;
        // The common shapes get loops with fixed strides, which vectorise.
        if (s[0] == 1 && s[1] == 1) {
            for (std::int64_t i = 0; i < n; ++i) po[i] = f(pa[i], pb[i]);
        } else if (s[0] == 1 && s[1] == 0) {
            // The repeated operand is read once into a local, so the loop need not reload it after
            // each write through po.
            const B vb = *pb;
            for (std::int64_t i = 0; i < n; ++i) po[i] = f(pa[i], vb);
        } else if (s[0] == 0 && s[1] == 1) {
            const A va = *pa;
            for (std::int64_t i = 0; i < n; ++i) po[i] = f(va, pb[i]);
        } else {
            // Reached for example by [1] against [1, 1]: the shapes differ, yet both strides are 0
            // and n is 1.
            for (std::int64_t i = 0; i < n; ++i) po[i] = f(pa[i * s[0]], pb[i * s[1]]);
        }
    });
}

template <class T>
void broadcastSelect(const std::uint8_t* c, const Dims& cDims, const T* a, const Dims& aDims, const T* b,
                     const Dims& bDims, T* out, const Dims& outDims) {
    // An empty output returns before the walk is built, so operand shapes are not checked in that
    // case.
    if (elementCount(outDims) == 0) return;
    BroadcastWalk<3> walk({&cDims, &aDims, &bDims}, outDims);
    walk.run([&](const std::array<std::int64_t, 3>& offsets, std::int64_t n, const std::array<std::int64_t, 3>& s,
                 std::int64_t outOffset) {
        const std::uint8_t* pc = c + offsets[0];
        const T* pa = a + offsets[1];
        const T* pb = b + offsets[2];
        T* po = out + outOffset;
        // Any nonzero condition byte picks a, and zero picks b. Each of the three operands has its
        // own stride, so a scalar condition or branch simply repeats.
        for (std::int64_t i = 0; i < n; ++i) po[i] = pc[i * s[0]] ? pa[i * s[1]] : pb[i * s[2]];
    });
}

// Floored division of floats as numpy and PyTorch compute it: from the exact remainder, so
// that x == floorQuotient(x, y) * y + floorRemainder(x, y) up to rounding. floor(x / y) is not
// that: x / y rounds first, and 1 / 0.1f comes out 10 (floor 10) where the quotient is 9 with a
// remainder of almost 0.1; 2.5 / -inf is -0 where the floored quotient is -1.
template <class T>
T floorQuotient(T x, T y) {
    if (y == 0) return x / y;  // inf, -inf or NaN, as IEEE division gives
    const T remainder = std::fmod(x, y);
    // Taking the remainder off first makes the division come out whole up to rounding. For -7 and
    // 2, fmod gives -1 and the quotient is (-7 + 1)/2 = -3, truncated toward zero.
    T quotient = (x - remainder) / y;
    // A remainder whose sign differs from the divisor's means truncation went up, so one is taken
    // off: -3 becomes -4. For 2.5 and -inf the remainder is 2.5 and the quotient -0, which becomes
    // -1.
    if (remainder != 0 && ((y < 0) != (remainder < 0))) quotient -= T(1);
    // A zero takes the sign of the true quotient, since the subtraction above may have lost it.
    if (quotient == 0) return std::copysign(T(0), x / y);
    // Rounding can leave the quotient just below its whole number: 8.9999 floors to 8, and the gap
    // above 0.5 lifts it back to 9.
    T floored = std::floor(quotient);
    // (x - remainder) / y is a whole number up to rounding: take the nearest one.
    if (quotient - floored > T(0.5)) floored += T(1);
    return floored;
}

// The remainder that goes with floorQuotient: the divisor's sign, and a zero signed as the divisor.
template <class T>
T floorRemainder(T x, T y) {
    const T remainder = std::fmod(x, y);
    if (remainder == 0) return std::copysign(T(0), y);
    // fmod follows the sign of x, so a remainder on the wrong side of zero is moved by one
    // divisor: -7 and 2 give -1 + 2 = 1. A zero divisor makes fmod return NaN, which passes
    // through unchanged.
    return (remainder < 0) != (y < 0) ? remainder + y : remainder;
}

template <class T>
void binaryFloat(BinaryFunction function, const T* a, const Dims& aDims, const T* b, const Dims& bDims, T* out) {
    switch (function) {
    case BinaryFunction::add: return broadcastBinary(a, aDims, b, bDims, out, [](T x, T y) { return x + y; });
    case BinaryFunction::sub: return broadcastBinary(a, aDims, b, bDims, out, [](T x, T y) { return x - y; });
    case BinaryFunction::mul: return broadcastBinary(a, aDims, b, bDims, out, [](T x, T y) { return x * y; });
    case BinaryFunction::div: return broadcastBinary(a, aDims, b, bDims, out, [](T x, T y) { return x / y; });
    case BinaryFunction::pow:
        return broadcastBinary(a, aDims, b, bDims, out, [](T x, T y) -> T {
            // Squares and square roots are common exponents; exact forms avoid pow's cost.
            if (y == T(2)) return x * x;
            return std::pow(x, y);
        });
    case BinaryFunction::maximum:
        // A NaN in either operand comes out: x is tested explicitly, and a NaN in y fails x > y
        // and so is returned. The minimum below works the same way.
        return broadcastBinary(a, aDims, b, bDims, out, [](T x, T y) { return std::isnan(x) || x > y ? x : y; });
    case BinaryFunction::minimum:
        return broadcastBinary(a, aDims, b, bDims, out, [](T x, T y) { return std::isnan(x) || x < y ? x : y; });
    case BinaryFunction::floorDiv: return broadcastBinary(a, aDims, b, bDims, out, floorQuotient<T>);
    case BinaryFunction::mod: return broadcastBinary(a, aDims, b, bDims, out, floorRemainder<T>);
    }
}

template <class T>
void compareWith(Comparison comparison, const T* a, const Dims& aDims, const T* b, const Dims& bDims,
                 std::uint8_t* out) {
    using U = std::uint8_t;
    // Results are exactly 0 or 1. For floats, a NaN operand makes each comparison false except
    // notEqual, which is true.
    switch (comparison) {
    case Comparison::less: return broadcastBinary(a, aDims, b, bDims, out, [](T x, T y) { return U(x < y); });
    case Comparison::lessEqual: return broadcastBinary(a, aDims, b, bDims, out, [](T x, T y) { return U(x <= y); });
    case Comparison::greater: return broadcastBinary(a, aDims, b, bDims, out, [](T x, T y) { return U(x > y); });
    case Comparison::greaterEqual:
        return broadcastBinary(a, aDims, b, bDims, out, [](T x, T y) { return U(x >= y); });
    case Comparison::equal: return broadcastBinary(a, aDims, b, bDims, out, [](T x, T y) { return U(x == y); });
    case Comparison::notEqual: return broadcastBinary(a, aDims, b, bDims, out, [](T x, T y) { return U(x != y); });
    }
}

}  // namespace

// Maps n elements with one loop per function, so the choice is made once and not per element.
// epsilon is used only by rsqrt and log.
void unary(UnaryFunction function, const float* x, float* out, std::int64_t n, float epsilon) {
    switch (function) {
    case UnaryFunction::sqrt:
        for (std::int64_t i = 0; i < n; ++i) out[i] = std::sqrt(x[i]);
        return;
    case UnaryFunction::rsqrt:
        // epsilon is added under the root, so a positive one keeps the result finite at x = 0.
        for (std::int64_t i = 0; i < n; ++i) out[i] = 1.0f / std::sqrt(x[i] + epsilon);
        return;
    case UnaryFunction::square:
        for (std::int64_t i = 0; i < n; ++i) out[i] = x[i] * x[i];
        return;
    case UnaryFunction::exp: exponential(x, out, n); return;
    case UnaryFunction::log:
        for (std::int64_t i = 0; i < n; ++i) out[i] = std::log(x[i] + epsilon);
        return;
    case UnaryFunction::abs:
        for (std::int64_t i = 0; i < n; ++i) out[i] = std::fabs(x[i]);
        return;
    case UnaryFunction::relu:
        // max(x, 0): a NaN stays NaN, as in the recurrent layers' relu and the reference.
        for (std::int64_t i = 0; i < n; ++i) out[i] = !(x[i] <= 0.0f) ? x[i] : 0.0f;
        return;
    case UnaryFunction::sigmoid: logistic(x, out, n); return;
    case UnaryFunction::tanh:
        for (std::int64_t i = 0; i < n; ++i) out[i] = std::tanh(x[i]);
        return;
    case UnaryFunction::silu: scaledSwish(x, out, n, 1.0f); return;
    case UnaryFunction::geluExact:
        // x times the normal distribution function, written with erf; the constant is 1/sqrt(2).
        for (std::int64_t i = 0; i < n; ++i) out[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
        return;
    case UnaryFunction::geluTanh:
        for (std::int64_t i = 0; i < n; ++i) {
            const float v = x[i];
            // The tanh approximation of the same curve; the leading constant is sqrt(2/pi).
            out[i] = 0.5f * v * (1.0f + std::tanh(0.79788456080286536f * (v + 0.044715f * v * v * v)));
        }
        return;
    // Shares its routine with silu and differs only in the last argument, 1.702 in place of 1.
    case UnaryFunction::geluSigmoid: scaledSwish(x, out, n, 1.702f); return;
    }
}

void clip(const float* x, float* out, std::int64_t n, float low, float high) {
    // A NaN passes through, because std::max and std::min return their first argument when the
    // comparison fails. If low exceeds high, the result is high.
    for (std::int64_t i = 0; i < n; ++i) out[i] = std::min(std::max(x[i], low), high);
}

void binary(BinaryFunction function, const float* a, const Dims& aDims, const float* b, const Dims& bDims, float* out) {
    binaryFloat(function, a, aDims, b, bDims, out);
}

void binary(BinaryFunction function, const std::int32_t* a, const Dims& aDims, const std::int32_t* b,
            const Dims& bDims, std::int32_t* out) {
    // int32 arithmetic wraps around, as the integer types of array libraries do: each result is
    // computed in 64 bits (or unsigned) and kept modulo 2^32. Overflowing int32 itself would be
    // undefined, and -2^31 / -1 stops the process on x86.
    using I = std::int32_t;
    using Wide = std::int64_t;
    // Throws before the division can trap, and returns the divisor as 64 bits so that the division
    // or modulo using it is done at that width. Elements ahead of the zero divisor have already
    // been written by then.
    auto checkedDivisor = [](I y) {
        if (y == 0) throw KernelError("integer division by zero");
        return Wide{y};
    };
    switch (function) {
    // For example 2147483647 + 1 is 2147483648 in 64 bits and becomes -2147483648 in the cast.
    case BinaryFunction::add: return broadcastBinary(a, aDims, b, bDims, out, [](I x, I y) { return I(Wide{x} + y); });
    case BinaryFunction::sub: return broadcastBinary(a, aDims, b, bDims, out, [](I x, I y) { return I(Wide{x} - y); });
    case BinaryFunction::mul: return broadcastBinary(a, aDims, b, bDims, out, [](I x, I y) { return I(Wide{x} * y); });
    case BinaryFunction::div:
        // C++ division truncates toward zero, so -7 / 2 gives -3 here, while floorDiv gives -4.
        return broadcastBinary(a, aDims, b, bDims, out, [&](I x, I y) { return I(x / checkedDivisor(y)); });
    case BinaryFunction::pow:
        // By squaring: the exponent comes from the program and may be 2^31 - 1.
        return broadcastBinary(a, aDims, b, bDims, out, [](I x, I y) {
            // Each round squares base and multiplies it into r if the exponent's low bit is set,
            // at most 31 rounds. For 3 to the 5th, r becomes 3, base goes to 9 and then 81, and r
            // ends as 243. Unsigned arithmetic makes overflow wrap.
            std::uint32_t r = 1, base = static_cast<std::uint32_t>(x);
            for (std::uint32_t e = y < 0 ? 0u : static_cast<std::uint32_t>(y); e != 0; e >>= 1) {
                if (e & 1u) r *= base;
                base *= base;
            }
            return I(r);
        });
    case BinaryFunction::maximum: return broadcastBinary(a, aDims, b, bDims, out, [](I x, I y) { return std::max(x, y); });
    case BinaryFunction::minimum: return broadcastBinary(a, aDims, b, bDims, out, [](I x, I y) { return std::min(x, y); });
    case BinaryFunction::floorDiv:
        return broadcastBinary(a, aDims, b, bDims, out, [&](I x, I y) {
            const Wide q = x / checkedDivisor(y);
            // Steps down by one if the division was inexact and the signs differ: -7 and 2 give q
            // = -3, and -3*2 is not -7, so the result is -4.
            return I((q * y != x && ((x < 0) != (y < 0))) ? q - 1 : q);
        });
    case BinaryFunction::mod:
        return broadcastBinary(a, aDims, b, bDims, out, [&](I x, I y) {
            const Wide r = x % checkedDivisor(y);
            // % takes the sign of x, so a nonzero remainder is shifted to the divisor's sign: -7
            // and 2 give -1 + 2 = 1, which matches floorDiv, as -4*2 + 1 = -7.
            return I((r != 0 && ((r < 0) != (y < 0))) ? r + y : r);
        });
    }
}

void compare(Comparison comparison, const float* a, const Dims& aDims, const float* b, const Dims& bDims,
             std::uint8_t* out) {
    compareWith<float>(comparison, a, aDims, b, bDims, out);
}

void compare(Comparison comparison, const std::int32_t* a, const Dims& aDims, const std::int32_t* b,
             const Dims& bDims, std::uint8_t* out) {
    compareWith<std::int32_t>(comparison, a, aDims, b, bDims, out);
}

void logical(LogicalFunction function, const std::uint8_t* a, const Dims& aDims, const std::uint8_t* b,
             const Dims& bDims, std::uint8_t* out) {
    using U = std::uint8_t;
    // Operands are reduced to 0 or 1 before the bitwise step. Otherwise 2 and 1, both true, would
    // give 0 under &.
    switch (function) {
    case LogicalFunction::logicalAnd:
        return broadcastBinary(a, aDims, b, bDims, out, [](U x, U y) { return U((x != 0) & (y != 0)); });
    case LogicalFunction::logicalOr:
        return broadcastBinary(a, aDims, b, bDims, out, [](U x, U y) { return U((x != 0) | (y != 0)); });
    case LogicalFunction::logicalXor:
        return broadcastBinary(a, aDims, b, bDims, out, [](U x, U y) { return U((x != 0) ^ (y != 0)); });
    }
}

void logicalNot(const std::uint8_t* x, std::uint8_t* out, std::int64_t n) {
    // Any nonzero byte counts as true, so the output is 1 only for 0.
    for (std::int64_t i = 0; i < n; ++i) out[i] = x[i] == 0;
}

void select(const std::uint8_t* condition, const Dims& conditionDims, const float* a, const Dims& aDims,
            const float* b, const Dims& bDims, float* out, const Dims& outDims) {
    broadcastSelect(condition, conditionDims, a, aDims, b, bDims, out, outDims);
}

void select(const std::uint8_t* condition, const Dims& conditionDims, const std::int32_t* a, const Dims& aDims,
            const std::int32_t* b, const Dims& bDims, std::int32_t* out, const Dims& outDims) {
    broadcastSelect(condition, conditionDims, a, aDims, b, bDims, out, outDims);
}

void broadcastTo(const float* source, const Dims& sourceDims, float* out, const Dims& outDims) {
    if (elementCount(outDims) == 0) return;
    // Expanding [3, 1] to [3, 4] makes three runs of four with stride 0, each filled from one
    // source element.
    BroadcastWalk<1> walk({&sourceDims}, outDims);
    walk.run([&](const std::array<std::int64_t, 1>& offsets, std::int64_t n, const std::array<std::int64_t, 1>& s,
                 std::int64_t outOffset) {
        const float* p = source + offsets[0];
        float* po = out + outOffset;
        for (std::int64_t i = 0; i < n; ++i) po[i] = p[i * s[0]];
    });
}

}  // namespace ml::mil::kernels
