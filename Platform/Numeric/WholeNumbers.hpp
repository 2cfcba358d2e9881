#pragma once
// Conversions of floating-point values to whole numbers, and whole-number arithmetic on values
// read from outside. A float-to-integer conversion of a value the integer type cannot hold is
// undefined behaviour, and so is a signed sum or product past the type's range, so every such
// conversion of a value read from outside (a setting, a stored record, a network's output) asks
// first, and sums and products of such values stop at the range's ends.

#include <cstdint>
#include <limits>

namespace numeric {

/// Whether `value` truncated toward zero (what `static_cast<std::int64_t>` does) lies in the
/// signed 64-bit range: false for NaN and the infinities. 2^63 is the first double past the
/// range; -2^63 itself fits, and no double lies between it and the next one below.
constexpr bool truncatesToInt64(double value) { return value >= -0x1p63 && value < 0x1p63; }

/// a + b, or the end of the signed 64-bit range it passes.
constexpr std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

/// a * b, or the end of the signed 64-bit range it passes.
constexpr std::int64_t saturatingMultiply(std::int64_t a, std::int64_t b) {
    std::int64_t product = 0;
    if (!__builtin_mul_overflow(a, b, &product)) return product;
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

}  // namespace numeric
