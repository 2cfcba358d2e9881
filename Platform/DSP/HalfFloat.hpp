#pragma once
// IEEE half-precision floats, held as their 16 bits. Conversion rounds to nearest even;
// values beyond the half range become infinities, NaN stays NaN.

#include <cstddef>
#include <cstdint>

namespace dsp {

std::uint16_t floatToHalf(float value);
float halfToFloat(std::uint16_t bits);

/// Converts n values; source and destination must not overlap. The array forms use the
/// processor's conversion instructions where it has them (hundreds of megabytes of weights pass
/// through them at load), with results identical to the single-value forms.
void convertFloatToHalf(const float* source, std::uint16_t* destination, std::size_t n);
void convertHalfToFloat(const std::uint16_t* source, float* destination, std::size_t n);

/// Replaces each of n values by the nearest half-precision value, as a float: what storing it
/// as a half keeps.
void roundThroughHalf(float* values, std::size_t n);

}  // namespace dsp
