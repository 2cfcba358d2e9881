#pragma once
// IEEE half-precision floats, held as their 16 bits. Conversion rounds to nearest even;
// values beyond the half range become infinities, NaN stays NaN.

#include <cstddef>
#include <cstdint>

namespace dsp {

std::uint16_t floatToHalf(float value);
float halfToFloat(std::uint16_t bits);

/// Converts n values; source and destination must not overlap.
void convertFloatToHalf(const float* source, std::uint16_t* destination, std::size_t n);
void convertHalfToFloat(const std::uint16_t* source, float* destination, std::size_t n);

}  // namespace dsp
