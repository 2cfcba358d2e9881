/*
 * Computes convolutions over float arrays laid out as [batch, channels, height, width].
 * convGeometry checks the shapes and resolves padding and output size; conv checks none of this
 * again, so its buffers must match the geometry it is given. conv then takes one of three paths:
 * one group per input channel runs in depthwise, an unpadded 1x1 kernel of stride 1 feeds the
 * input straight to gemm, and the rest is unfolded by im2col before gemm.
 */
#include "Platform/ML/MIL/Kernels/Convolution.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/ML/MIL/BufferCache.hpp"
#include "Platform/ML/MIL/Kernels/MatrixProduct.hpp"

namespace ml::mil::kernels {

namespace {

// Padding and output size along one spatial axis; valid padding leaves before and after at 0.
struct AxisPadding {
    std::int64_t before = 0, after = 0, out = 0;
};

AxisPadding resolveAxis(std::int64_t in, std::int64_t kernel, std::int64_t stride, std::int64_t dilation,
                        ConvPadType type, std::int64_t customBefore, std::int64_t customAfter) {
    // Input cells one dilated window covers: a kernel of 3 with dilation 2 spans 2 * 2 + 1 = 5.
    const std::int64_t span = dilation * (kernel - 1) + 1;
    AxisPadding p;
    switch (type) {
    case ConvPadType::valid: break;
    case ConvPadType::custom:
        p.before = customBefore;
        p.after = customAfter;
        break;
    case ConvPadType::same:
    case ConvPadType::sameLower: {
        // Rounds in / stride up, then pads just enough for the last window. With in 6, kernel 3
        // and stride 2, out is 3 and total is 2 * 2 + 3 - 6 = 1: same puts 0 before and 1 after,
        // sameLower the reverse. The maximum with 0 matters when the stride skips past the kernel:
        // in 5, kernel 1, stride 3 would give -1.
        const std::int64_t out = (in + stride - 1) / stride;
        const std::int64_t total = std::max<std::int64_t>((out - 1) * stride + span - in, 0);
        const std::int64_t small = total / 2;
        p.before = type == ConvPadType::same ? small : total - small;
        p.after = total - p.before;
        break;
    }
    }
    if (p.before < 0 || p.after < 0) throw KernelError("negative convolution padding");
    const std::int64_t padded = in + p.before + p.after;
    // Must come before the division below, which truncates toward zero: padded 2, span 3 and
    // stride 2 would otherwise yield one output for a window that does not fit.
    if (padded < span) throw KernelError("convolution kernel is larger than its padded input");
    // Rounds down, so trailing cells that do not fill another step are dropped: padded 8, span 3
    // and stride 2 give 3 windows and leave the last cell unread.
    p.out = (padded - span) / stride + 1;
    return p;
}

// Depthwise: each output channel reads one input channel (channel multiplier m = C_out / C_in).
void depthwise(const ConvGeometry& g, const float* x, const float* w, const float* bias, float* out) {
    // Exact, as convGeometry requires the groups, here equal to inChannels, to divide outChannels.
    // With 4 input and 8 output channels it is 2, and output channels 6 and 7 both read input
    // channel 3.
    const std::int64_t multiplier = g.outChannels / g.inChannels;
    const std::int64_t inPlane = g.inHeight * g.inWidth, outPlane = g.outHeight * g.outWidth;
    for (std::int64_t n = 0; n < g.batch; ++n)
        for (std::int64_t oc = 0; oc < g.outChannels; ++oc) {
            const float* src = x + (n * g.inChannels + oc / multiplier) * inPlane;
            float* dst = out + (n * g.outChannels + oc) * outPlane;
            const float* kernel = w + oc * g.kernelHeight * g.kernelWidth;
            // The loops below accumulate with +=, so the plane must start at the bias, or at zero
            // without one.
            std::fill(dst, dst + outPlane, bias ? bias[oc] : 0.0f);
            for (std::int64_t oh = 0; oh < g.outHeight; ++oh) {
                float* row = dst + oh * g.outWidth;
                for (std::int64_t kh = 0; kh < g.kernelHeight; ++kh) {
                    const std::int64_t ih = oh * g.strideHeight - g.padTop + kh * g.dilationHeight;
                    // A kernel row that falls in the padding would add only zeros, so it is
                    // skipped.
                    if (ih < 0 || ih >= g.inHeight) continue;
                    const float* in = src + ih * g.inWidth;
                    for (std::int64_t kw = 0; kw < g.kernelWidth; ++kw) {
                        const float wv = kernel[kh * g.kernelWidth + kw];
                        // Output column ow reads input column ow * strideWidth + shift. Solving
                        // for the valid range up front spares a bounds test per element: with
                        // stride 2 and shift -1, first is (1 + 1) / 2 = 1, because column 0 would
                        // read input column -1.
                        const std::int64_t shift = kw * g.dilationWidth - g.padLeft;
                        // Output columns whose input column lies inside the row.
                        std::int64_t first = shift >= 0 ? 0 : (-shift + g.strideWidth - 1) / g.strideWidth;
                        // The negative case needs its own branch: -1 / 2 truncates to 0 and would
                        // let column 0 read past the row. A last of -1 leaves the loops below
                        // empty.
                        std::int64_t last = g.inWidth - 1 - shift < 0
                                                ? -1
                                                : std::min(g.outWidth - 1, (g.inWidth - 1 - shift) / g.strideWidth);
                        // With stride 1 the inputs are adjacent, so the loop needs no
                        // multiplication per element.
                        if (g.strideWidth == 1) {
                            const float* base = in + shift;
                            for (std::int64_t ow = first; ow <= last; ++ow) row[ow] += wv * base[ow];
                        } else {
                            for (std::int64_t ow = first; ow <= last; ++ow) row[ow] += wv * in[ow * g.strideWidth + shift];
                        }
                    }
                }
            }
        }
}

// Columns [C_in/groups * kh * kw, outH * outW] of one group of one image.
void im2col(const ConvGeometry& g, const float* src, std::int64_t channels, float* columns) {
    const std::int64_t outPlane = g.outHeight * g.outWidth;
    for (std::int64_t c = 0; c < channels; ++c)
        for (std::int64_t kh = 0; kh < g.kernelHeight; ++kh)
            for (std::int64_t kw = 0; kw < g.kernelWidth; ++kw) {
                // The matrix rows follow the order of the weights within one output channel, (c,
                // kh, kw), so gemm can use the weights as they lie. For a 3x3 kernel, c 1, kh 0,
                // kw 2 lands in row (1 * 3 + 0) * 3 + 2 = 11.
                float* dst = columns + ((c * g.kernelHeight + kh) * g.kernelWidth + kw) * outPlane;
                const float* plane = src + c * g.inHeight * g.inWidth;
                for (std::int64_t oh = 0; oh < g.outHeight; ++oh) {
                    float* row = dst + oh * g.outWidth;
                    const std::int64_t ih = oh * g.strideHeight - g.padTop + kh * g.dilationHeight;
                    // Padding has to be written as zeros, not skipped, because conv reuses the
                    // buffer and it still holds the previous group's or image's columns.
                    if (ih < 0 || ih >= g.inHeight) {
                        std::fill(row, row + g.outWidth, 0.0f);
                        continue;
                    }
                    const float* in = plane + ih * g.inWidth;
                    const std::int64_t shift = kw * g.dilationWidth - g.padLeft;
                    for (std::int64_t ow = 0; ow < g.outWidth; ++ow) {
                        const std::int64_t iw = ow * g.strideWidth + shift;
                        row[ow] = (iw >= 0 && iw < g.inWidth) ? in[iw] : 0.0f;
                    }
                }
            }
}

}  // namespace

Dims ConvGeometry::outputDims() const {
    // The height of 1 that a 1-D convolution carries internally is left out of its result shape.
    if (spatialRank == 1) return {batch, outChannels, outWidth};
    return {batch, outChannels, outHeight, outWidth};
}

ConvGeometry convGeometry(const Dims& xDims, const Dims& weightDims, std::int64_t groups, const Dims& strides,
                          const Dims& dilations, ConvPadType padType, const Dims& customPad) {
    if (xDims.size() != 3 && xDims.size() != 4)
        throw KernelError("conv supports one or two spatial axes, x is " + dimsText(xDims));
    const std::size_t spatial = xDims.size() - 2;
    if (weightDims.size() != xDims.size())
        throw KernelError("conv weight " + dimsText(weightDims) + " does not match x " + dimsText(xDims));
    // groups < 1 is tested first, so the remainders never divide by zero.
    if (groups < 1 || xDims[1] % groups != 0 || weightDims[0] % groups != 0)
        throw KernelError("conv groups " + std::to_string(groups) + " do not divide the channels");
    // With 8 input channels and 2 groups, each filter sees 4 channels, so weightDims[1] must be 4.
    if (weightDims[1] * groups != xDims[1])
        throw KernelError("conv weight " + dimsText(weightDims) + " expects " + std::to_string(weightDims[1] * groups) +
                          " input channels, x has " + std::to_string(xDims[1]));
    // Fills in 1 for an omitted list and rejects values below 1; resolveAxis divides by the
    // stride, so a zero must not get through.
    auto perAxis = [&](const Dims& v, const char* what) {
        if (v.empty()) return Dims(spatial, 1);
        if (v.size() != spatial) throw KernelError(std::string("conv ") + what + " needs one value per spatial axis");
        for (auto e : v)
            if (e < 1) throw KernelError(std::string("conv ") + what + " must be positive");
        return v;
    };
    const Dims s = perAxis(strides, "strides"), d = perAxis(dilations, "dilations");
    if (padType == ConvPadType::custom && customPad.size() != 2 * spatial)
        throw KernelError("conv custom pad needs a begin and end per spatial axis");
    ConvGeometry g;
    g.spatialRank = spatial;
    g.batch = xDims[0];
    g.inChannels = xDims[1];
    g.outChannels = weightDims[0];
    g.groups = groups;
    // customPad may be empty or of any length for the other pad types, so it is read only for
    // custom.
    auto pad = [&](std::size_t i) { return padType == ConvPadType::custom ? customPad[i] : 0; };
    // Width is the last spatial axis: in 2-D it takes custom pads 2 and 3, in 1-D pads 0 and 1.
    const std::size_t wAxis = spatial - 1;
    g.inWidth = xDims.back();
    g.kernelWidth = weightDims.back();
    g.strideWidth = s[wAxis];
    g.dilationWidth = d[wAxis];
    const AxisPadding pw = resolveAxis(g.inWidth, g.kernelWidth, g.strideWidth, g.dilationWidth, padType,
                                       pad(2 * wAxis), pad(2 * wAxis + 1));
    g.padLeft = pw.before;
    g.padRight = pw.after;
    g.outWidth = pw.out;
    // A 1-D convolution keeps the default height of 1 and vertical padding of 0, so the height
    // loops run once.
    if (spatial == 2) {
        g.inHeight = xDims[2];
        g.kernelHeight = weightDims[2];
        g.strideHeight = s[0];
        g.dilationHeight = d[0];
        const AxisPadding ph = resolveAxis(g.inHeight, g.kernelHeight, g.strideHeight, g.dilationHeight, padType,
                                           pad(0), pad(1));
        g.padTop = ph.before;
        g.padBottom = ph.after;
        g.outHeight = ph.out;
    }
    return g;
}

void conv(const ConvGeometry& g, const float* x, const float* weight, const float* bias, float* out) {
    const std::int64_t outPlane = g.outHeight * g.outWidth;
    const std::int64_t inPlane = g.inHeight * g.inWidth;
    if (g.batch == 0 || g.outChannels == 0 || outPlane == 0) return;
    // Here each filter has a single input channel, which depthwise relies on. A lone input channel
    // with one group goes through gemm instead.
    if (g.groups == g.inChannels && g.groups > 1) {
        depthwise(g, x, weight, bias, out);
        return;
    }
    const std::int64_t inPerGroup = g.inChannels / g.groups, outPerGroup = g.outChannels / g.groups;
    // Weights per output channel and also input values per window: the inner dimension of the
    // matrix product.
    const std::int64_t patch = inPerGroup * g.kernelHeight * g.kernelWidth;
    // Under these conditions the unfolded matrix would equal the input planes, so the copy is
    // skipped and the buffer stays empty. Dilation does not matter, as a kernel of 1 has no second
    // tap.
    const bool pointwise = g.kernelHeight == 1 && g.kernelWidth == 1 && g.strideHeight == 1 && g.strideWidth == 1 &&
                           g.padTop == 0 && g.padLeft == 0 && g.padBottom == 0 && g.padRight == 0;
    // im2col writes every element of the columns.
    ScratchBuffer<float> columns(pointwise ? 0 : static_cast<std::size_t>(patch * outPlane));
    for (std::int64_t n = 0; n < g.batch; ++n) {
        float* image = out + n * g.outChannels * outPlane;
        // The bias is laid down first and the product added onto it, which is why gemm gets 1 for
        // the existing output with a bias, and 0 without one.
        if (bias) {
            for (std::int64_t oc = 0; oc < g.outChannels; ++oc)
                std::fill(image + oc * outPlane, image + (oc + 1) * outPlane, bias[oc]);
        }
        for (std::int64_t group = 0; group < g.groups; ++group) {
            const float* src = x + (n * g.inChannels + group * inPerGroup) * inPlane;
            const float* columnData = src;
            if (!pointwise) {
                im2col(g, src, inPerGroup, columns.data());
                columnData = columns.data();
            }
            // Multiplies [outPerGroup, patch] weights by [patch, outPlane] columns, giving the
            // group's output planes in place. Groups lie one after another in weight, x and out,
            // so each offset is a multiple of the group.
            gemm(false, false, outPerGroup, outPlane, patch, weight + group * outPerGroup * patch, columnData,
                 bias ? 1.0f : 0.0f, image + group * outPerGroup * outPlane);
        }
    }
}

}  // namespace ml::mil::kernels
