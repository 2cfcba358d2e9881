#pragma once
// Expanding compressed weights to fp32: affine dequantisation, palettes (look-up tables)
// and block-wise shift and scale. Run once when a program loads.

#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/ML/MIL/Kernels/Dims.hpp"

namespace ml::mil::kernels {

/// out = scale * (q - zeroPoint). scale and zeroPoint each hold either one value or one per
/// index of `axis` (zeroPoint may be empty: 0).
void affineDequantize(const float* q, const Dims& dims, const std::vector<float>& scale,
                      const std::vector<float>& zeroPoint, std::size_t axis, float* out);

/// out = scale * (data - offset) where scale (and offset, optional) have data's rank and
/// each of data's dimensions is a whole multiple of theirs: element i reads the scale of
/// block i / (dim / scaleDim) on every axis.
void blockwiseShiftScale(const float* data, const Dims& dims, const float* scale, const Dims& scaleDims,
                         const float* offset, const Dims& offsetDims, float* out);

/// Unpacks `count` indices of `bits` bits each, packed least significant bit first.
std::vector<std::int32_t> unpackBits(const std::uint8_t* bytes, std::size_t byteCount, std::int64_t count, int bits);

/// Palette look-up. lut has rank indices.rank + 2: per-block tables over the indices' axes
/// (each of the index dims a whole multiple of the lut's), then the palette, then the vector
/// size. With vector size V > 1 each index yields V values laid along `vectorAxis`, whose
/// size is multiplied by V. Returns the output dims.
Dims lutToDenseDims(const Dims& indicesDims, const Dims& lutDims, std::optional<std::int64_t> vectorAxis);
void lutToDense(const std::int32_t* indices, const Dims& indicesDims, const float* lut, const Dims& lutDims,
                std::optional<std::int64_t> vectorAxis, float* out);

}  // namespace ml::mil::kernels
