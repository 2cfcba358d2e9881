#pragma once
// Conversions of floating-point values to whole numbers. A float-to-integer conversion of a
// value the integer type cannot hold is undefined behaviour, so every such conversion of a
// value read from outside (a setting, a stored record, a network's output) asks first.

namespace numeric {

/// Whether `value` truncated toward zero (what `static_cast<std::int64_t>` does) lies in the
/// signed 64-bit range: false for NaN and the infinities. 2^63 is the first double past the
/// range; -2^63 itself fits, and no double lies between it and the next one below.
constexpr bool truncatesToInt64(double value) { return value >= -0x1p63 && value < 0x1p63; }

}  // namespace numeric
