#pragma once
// Convolution over one or two spatial axes: im2col plus sgemm per group, 1x1 kernels as a
// plain product, depthwise convolutions directly.

#include <cstdint>

#include "Platform/ML/MIL/Kernels/Dims.hpp"

namespace ml::mil::kernels {

enum class ConvPadType {
    valid,      // no padding
    same,       // output = ceil(input / stride); the smaller half of the padding before
    sameLower,  // as same, the larger half before
    custom,     // explicit [begin0, end0, begin1, end1, ...]
};

/// Sizes of one convolution, with one- and two-dimensional ones both held as 2-D (a 1-D
/// convolution has height 1 and a kernel of height 1).
struct ConvGeometry {
    std::int64_t batch = 0, inChannels = 0, outChannels = 0, groups = 1;
    std::int64_t inHeight = 1, inWidth = 0, kernelHeight = 1, kernelWidth = 0;
    std::int64_t strideHeight = 1, strideWidth = 1, dilationHeight = 1, dilationWidth = 1;
    std::int64_t padTop = 0, padBottom = 0, padLeft = 0, padRight = 0;
    std::int64_t outHeight = 1, outWidth = 0;
    std::size_t spatialRank = 1;

    /// [N, C_out, *out spatial].
    Dims outputDims() const;
};

/// Checks and resolves the sizes of a convolution of x [N, C_in, *spatial] with weight
/// [C_out, C_in / groups, *kernel]. strides and dilations have one entry per spatial axis
/// (empty = all 1); customPad has two per axis and is used with ConvPadType::custom only.
ConvGeometry convGeometry(const Dims& xDims, const Dims& weightDims, std::int64_t groups, const Dims& strides,
                          const Dims& dilations, ConvPadType padType, const Dims& customPad);

/// out = conv(x, weight) + bias (bias optional: nullptr).
void conv(const ConvGeometry& g, const float* x, const float* weight, const float* bias, float* out);

}  // namespace ml::mil::kernels
