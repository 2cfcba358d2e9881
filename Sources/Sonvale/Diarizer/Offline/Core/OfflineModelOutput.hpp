#pragma once
// Reading a model's float output safely. The stages used to take an output's memory as
// packed 32-bit floats of the expected count; a model that answers another element type,
// fewer values or a strided layout would then be misread or read past its end. Here the
// type and count are checked, and strides are honoured.

#include <cstdint>
#include <string_view>
#include <vector>

#include "Platform/ML/MultiArray.hpp"

namespace sonvale {

/// The array's logical elements in row-major order, when it is a float32 array of exactly
/// `expectedCount` elements. Throws OfflineDiarizationError.processingFailed naming `what`
/// otherwise ("<what> has element type float16, expected float32",
/// "<what> holds 100 values, expected 128").
std::vector<float> readFloatOutput(const ml::MultiArray& array, std::int64_t expectedCount, std::string_view what);

/// Writes values at logical element `offset` on, honouring the destination's strides (the
/// aligned arrays pad their innermost rows). The destination must be float32 and hold them.
void writeFloats(const ml::MultiArray& destination, std::int64_t offset, const float* values, std::int64_t count);

}  // namespace sonvale
