// conv: grouped, strided, dilated convolution over one or two spatial axes through im2col and
// sgemm, over three by direct loops; conv_quantized, its weights dequantised first.

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "Platform/ML/MIL/Kernels/Convolution.hpp"
#include "Platform/ML/MIL/Kernels/MatrixProduct.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

// Convolution over three spatial axes ([N, C, D, H, W]), rare in speech models: direct loops.
struct VolumeGeometry {
    // Channel counts are totals over all groups; convolveVolume divides them by `groups` itself.
    std::int64_t batch = 0, inChannels = 0, outChannels = 0, groups = 1;
    // Index 0 is depth, 1 height and 2 width. Only the leading padding is kept, because the
    // trailing one has no effect beyond the size already worked into `out`.
    std::int64_t in[3] = {}, kernel[3] = {}, stride[3] = {}, dilation[3] = {}, padBefore[3] = {}, out[3] = {};
};

// Checks the shapes and parameters and resolves every size, for the run as well as for load-time
// inference, so both arrive at the same result shape. Empty strides or dilations stand for ones.
// Failures are thrown as KernelError, which inferConv catches by that type.
VolumeGeometry volumeGeometry(const Shape& x, const Shape& weight, std::int64_t groups, const Shape& strides,
                              const Shape& dilations, kernels::ConvPadType padType, const Shape& pad) {
    auto fail = [](const std::string& message) { throw kernels::KernelError(message); };
    if (x.size() != 5 || weight.size() != 5) fail("x and weight must both have rank 5 for three spatial axes");
    VolumeGeometry g;
    g.batch = x[0];
    g.inChannels = x[1];
    g.outChannels = weight[0];
    g.groups = groups;
    // The test for groups below 1 comes first so that the remainders never divide by zero.
    if (groups < 1 || g.inChannels % groups != 0 || g.outChannels % groups != 0)
        fail("groups " + std::to_string(groups) + " must divide the input and output channels");
    // The weight's second size counts the input channels of one group: 8 input channels in 2
    // groups need a 4 there.
    if (weight[1] * groups != g.inChannels)
        fail("weight " + kernels::dimsText(weight) + " does not take " + std::to_string(g.inChannels) + " input channels");
    if ((!strides.empty() && strides.size() != 3) || (!dilations.empty() && dilations.size() != 3))
        fail("strides and dilations need one entry per spatial axis (3)");
    // The length of pad matters for custom padding alone; the other types never read it.
    if (padType == kernels::ConvPadType::custom && pad.size() != 6) fail("pad needs two entries per spatial axis (6)");
    for (int a = 0; a < 3; ++a) {
        g.in[a] = x[2 + a];
        g.kernel[a] = weight[2 + a];
        g.stride[a] = strides.empty() ? 1 : strides[a];
        g.dilation[a] = dilations.empty() ? 1 : dilations[a];
        if (g.stride[a] < 1 || g.dilation[a] < 1 || g.kernel[a] < 1) fail("strides, dilations and kernel sizes must be positive");
        // Input positions covered by the dilated kernel from first to last tap: 3 taps with
        // dilation 2 span 5.
        const std::int64_t span = (g.kernel[a] - 1) * g.dilation[a] + 1;
        std::int64_t before = 0, total = 0;
        switch (padType) {
        case kernels::ConvPadType::valid: break;
        case kernels::ConvPadType::same:
        case kernels::ConvPadType::sameLower: {
            // The output size is the input divided by the stride, rounded up, and the padding is
            // worked back from it. Input 10, stride 2 and span 3 give out = 5 and total = 4 * 2 +
            // 3 - 10 = 1. Where the stride exceeds the span the difference can be negative, hence
            // the floor of zero.
            const std::int64_t out = (g.in[a] + g.stride[a] - 1) / g.stride[a];
            total = std::max<std::int64_t>((out - 1) * g.stride[a] + span - g.in[a], 0);
            // An odd total cannot be halved evenly: of 3, `same` puts 1 before and 2 after,
            // `sameLower` 2 before and 1 after.
            before = padType == kernels::ConvPadType::same ? total / 2 : total - total / 2;
            break;
        }
        case kernels::ConvPadType::custom:
            before = pad[2 * a];
            total = pad[2 * a] + pad[2 * a + 1];
            if (pad[2 * a] < 0 || pad[2 * a + 1] < 0) fail("pad amounts must not be negative");
            break;
        }
        g.padBefore[a] = before;
        // Has to come before the division, which truncates towards zero: a shortfall of 1 at
        // stride 2 would otherwise still yield an output size of 1.
        if (g.in[a] + total < span) fail("the kernel " + kernels::dimsText(weight) + " does not fit the padded input " + kernels::dimsText(x));
        // Input 10 with total 1, span 3 and stride 2 gives 8 / 2 + 1 = 5.
        g.out[a] = (g.in[a] + total - span) / g.stride[a] + 1;
    }
    return g;
}

Shape volumeOutputDims(const VolumeGeometry& g) { return {g.batch, g.outChannels, g.out[0], g.out[1], g.out[2]}; }

// Computes each output element on its own as the bias plus the sum over all taps of its group. The
// buffers are dense with the last axis fastest, the weight being [C_out, C_in / groups, D, H, W].
// `bias` may be null. Every element of `out` is assigned exactly once and never read, so the
// buffer may come in uninitialised.
void convolveVolume(const VolumeGeometry& g, const float* x, const float* w, const float* bias, float* out) {
    const std::int64_t perGroupIn = g.inChannels / g.groups, perGroupOut = g.outChannels / g.groups;
    const std::int64_t inPlane = g.in[0] * g.in[1] * g.in[2], outPlane = g.out[0] * g.out[1] * g.out[2];
    const std::int64_t kernelVolume = g.kernel[0] * g.kernel[1] * g.kernel[2];
    for (std::int64_t n = 0; n < g.batch; ++n)
        for (std::int64_t oc = 0; oc < g.outChannels; ++oc) {
            // Output channels of a group lie next to each other: with 6 channels in 2 groups,
            // channel 4 belongs to group 4 / 3 = 1 and reads only that group's input channels.
            const std::int64_t group = oc / perGroupOut;
            float* target = out + (n * g.outChannels + oc) * outPlane;
            for (std::int64_t od = 0; od < g.out[0]; ++od)
                for (std::int64_t oh = 0; oh < g.out[1]; ++oh)
                    for (std::int64_t ow = 0; ow < g.out[2]; ++ow) {
                        // Summed in double and narrowed once at the end, so that rounding errors
                        // do not build up over a large kernel.
                        double sum = bias ? bias[oc] : 0.0;
                        for (std::int64_t ic = 0; ic < perGroupIn; ++ic) {
                            const float* plane = x + (n * g.inChannels + group * perGroupIn + ic) * inPlane;
                            const float* taps = w + (oc * perGroupIn + ic) * kernelVolume;
                            for (std::int64_t kd = 0; kd < g.kernel[0]; ++kd) {
                                // Input position under this tap. With a leading pad of 1, output 0
                                // and tap 0 give -1, which lies in the padding. Padding counts as
                                // zero, so skipping the tap equals adding nothing; height and
                                // width below work the same way.
                                const std::int64_t d = od * g.stride[0] - g.padBefore[0] + kd * g.dilation[0];
                                if (d < 0 || d >= g.in[0]) continue;
                                for (std::int64_t kh = 0; kh < g.kernel[1]; ++kh) {
                                    const std::int64_t h = oh * g.stride[1] - g.padBefore[1] + kh * g.dilation[1];
                                    if (h < 0 || h >= g.in[1]) continue;
                                    for (std::int64_t kw = 0; kw < g.kernel[2]; ++kw) {
                                        const std::int64_t c = ow * g.stride[2] - g.padBefore[2] + kw * g.dilation[2];
                                        if (c < 0 || c >= g.in[2]) continue;
                                        sum += static_cast<double>(plane[(d * g.in[1] + h) * g.in[2] + c]) *
                                               taps[(kd * g.kernel[1] + kh) * g.kernel[2] + kw];
                                    }
                                }
                            }
                        }
                        target[(od * g.out[1] + oh) * g.out[2] + ow] = static_cast<float>(sum);
                    }
        }
}

// Throws on an unknown name: convolve turns that into a failure of the operation, while inferConv
// lets it pass to its own caller.
kernels::ConvPadType padTypeNamed(const std::string& padName) {
    if (padName == "same") return kernels::ConvPadType::same;
    if (padName == "same_lower") return kernels::ConvPadType::sameLower;
    if (padName == "custom") return kernels::ConvPadType::custom;
    if (padName != "valid") throw std::runtime_error("unknown pad_type \"" + padName + "\"");
    return kernels::ConvPadType::valid;
}

// The weight comes as an argument, not from the context, so that conv_quantized can hand in its
// decoded copy. All other operands are read from the context here, for both operations.
void convolve(OperationContext& context, const Tensor& weight) {
    const Tensor& x = context.input("x");
    const std::string padName = context.string("pad_type", "valid");
    kernels::ConvPadType padType = kernels::ConvPadType::valid;
    try {
        padType = padTypeNamed(padName);
    } catch (const std::runtime_error& error) {
        context.fail(error.what());
    }
    if (x.rank() == 5) {
        const auto geometry = runKernel(context, [&] {
            return volumeGeometry(x.shape(), weight.shape(), context.integer("groups", 1), context.integers("strides"),
                                  context.integers("dilations"), padType, context.integers("pad"));
        });
        const auto bias = optionalOperand(context, "bias");
        // The element count is compared, not the shape; the convolution reads one bias value per
        // output channel.
        if (bias && kernels::elementCount(bias->shape()) != geometry.outChannels)
            context.fail("bias needs one value per output channel");
        Tensor out = context.makeUninitializedOutput(0, volumeOutputDims(geometry));  // every element written
        if (out.kind() != StorageKind::float32) context.fail("the result must be a float tensor");
        const FloatOperand input(x), w(weight);
        convolveVolume(geometry, input.data(), w.data(), bias ? bias->data() : nullptr, out.floats());
        context.setOutput(0, std::move(out));
        return;
    }
    // Every rank other than 5 ends up here, so a rank that fits neither form is left to
    // convGeometry to judge.
    const auto geometry = runKernel(context, [&] {
        return kernels::convGeometry(x.shape(), weight.shape(), context.integer("groups", 1), context.integers("strides"),
                                     context.integers("dilations"), padType, context.integers("pad"));
    });
    const auto bias = optionalOperand(context, "bias");
    if (bias && kernels::elementCount(bias->shape()) != geometry.outChannels)
        context.fail("bias needs one value per output channel");
    Tensor out = context.makeUninitializedOutput(0, geometry.outputDims());  // every element written
    const FloatOperand input(x), w(weight);
    kernels::conv(geometry, input.data(), w.data(), bias ? bias->data() : nullptr, out.floats());
    context.setOutput(0, std::move(out));
}

// Works out the result shape at load with the same geometry functions the run uses. It returns an
// empty list as soon as a shape or a given parameter is not known yet.
std::vector<TensorType> inferConv(const InferenceContext& context) {
    const Shape* x = knownShape(context, "x");
    const Shape* weight = knownShape(context, "weight");
    if (!x || !weight) return {};
    // Every parameter that is given must be a constant for the sizes to be known at load.
    auto integers = [&](const char* name, std::optional<Shape>& out) {
        const InferenceInput* input = context.find(name);
        if (!input) {
            // A parameter that was not given counts as known: the empty list later selects the
            // default. False is returned only for one that is given but not constant.
            out = Shape{};
            return true;
        }
        const Tensor* value = constantInput(context, name);
        if (!value) return false;
        out = value->toIntegers();
        return true;
    };
    // Past the check below all four hold a list, possibly an empty one, so they can be
    // dereferenced freely.
    std::optional<Shape> strides, dilations, pad, groups;
    if (!integers("strides", strides) || !integers("dilations", dilations) || !integers("pad", pad) ||
        !integers("groups", groups))
        return {};
    std::string padName = "valid";
    if (context.find("pad_type")) {
        const Tensor* value = constantInput(context, "pad_type");
        if (!value) return {};
        padName = value->string(0);
    }
    const kernels::ConvPadType padType = padTypeNamed(padName);
    try {
        if (x->size() == 5) {
            const auto geometry = volumeGeometry(*x, *weight, groups->empty() ? 1 : groups->front(), *strides, *dilations,
                                                 padType, *pad);
            return {{declaredType(context), volumeOutputDims(geometry)}};
        }
        const auto geometry = kernels::convGeometry(*x, *weight, groups->empty() ? 1 : groups->front(), *strides, *dilations,
                                                    padType, *pad);
        return {{declaredType(context), geometry.outputDims()}};
    } catch (const kernels::KernelError& error) {
        // Rethrown as the type padTypeNamed also throws, so both kinds of failure leave inference
        // alike.
        throw std::runtime_error(error.what());
    }
}

void runConv(OperationContext& context) { convolve(context, context.input("weight")); }

// conv with quantised uint8 weights of nbits bits each (1 to 8: every value is below 2^nbits),
// decoded before the convolution:
//   "linear": w = quant_scale * q + quant_bias, scale and bias one value or one per output channel;
//   "lut":    w = table[q] + quant_bias, the look-up table of 2^nbits values given as quant_scale
//             (one table, or one per output channel: C_out * 2^nbits values), the bias as above.
void runConvQuantized(OperationContext& context) {
    const Tensor& quantized = context.input("weight");
    const std::string type = context.string("quantization_type");
    if (type != "linear" && type != "lut") context.fail("quantization_type must be \"linear\" or \"lut\", not \"" + type + "\"");
    const std::int64_t bits = context.integer("nbits", 8);
    if (bits < 1 || bits > 8) context.fail("nbits must be between 1 and 8, not " + std::to_string(bits));
    // Also guarantees that the shape has a first entry, read below as the output channel count.
    if (quantized.rank() < 3) context.fail("weight must be [C_out, C_in / groups, *kernel]");
    // Any integer type passes; negative values are caught one by one in the decoding loop.
    if (!isInteger(quantized.dtype())) context.fail("weight must hold unsigned integers, not " + quantized.type().text());
    const auto scale = context.floats("quant_scale"), bias = context.floats("quant_bias");
    const std::int64_t outChannels = quantized.shape()[0];
    auto perChannel = [&](const std::vector<float>& values, const char* name) {
        const auto count = static_cast<std::int64_t>(values.size());
        if (count != 1 && count != outChannels)
            context.fail(std::string(name) + " needs one value or one per output channel (" + std::to_string(outChannels) + ")");
    };
    // At most 256, as bits is limited to 8 above.
    const std::int64_t levels = std::int64_t{1} << bits;
    const bool lut = type == "lut";
    if (lut) {
        const auto count = static_cast<std::int64_t>(scale.size());
        // For 4-bit weights and 8 output channels the table holds either 16 or 128 values.
        if (count != levels && count != levels * outChannels) {
            context.fail("quant_scale holds the look-up table: " + std::to_string(levels) + " values for " + std::to_string(bits) +
                         "-bit weights, or " + std::to_string(levels) + " per output channel");
        }
    } else {
        perChannel(scale, "quant_scale");
    }
    perChannel(bias, "quant_bias");
    // With a single output channel both accepted lengths are the same; the flag is then false, and
    // the offset would be zero in any case.
    const bool tablePerChannel = lut && static_cast<std::int64_t>(scale.size()) != levels;
    Tensor weight(DType::fp32, quantized.shape());
    // The output channel is the weight's first axis, so each channel is one unbroken run of
    // elements. A shape of [4, 2, 3] has 24 / 4 = 6 per channel, and element 13 falls in channel
    // 13 / 6 = 2. The test for zero channels avoids a division by zero.
    const std::int64_t perChannelCount = outChannels == 0 ? 0 : quantized.count() / outChannels;
    for (std::int64_t i = 0; i < quantized.count(); ++i) {
        const std::int64_t q = quantized.integer(i);
        // For "lut" this also keeps the index inside the table, or inside the channel's own part
        // of it.
        if (q < 0 || q >= levels) {
            context.fail("weight value " + std::to_string(q) + " does not fit in " + std::to_string(bits) + " bits");
        }
        const auto c = static_cast<std::size_t>(perChannelCount == 0 ? 0 : i / perChannelCount);
        const float b = bias.size() == 1 ? bias[0] : bias[c];
        if (lut) {
            // With 4 bits and a table per channel, q = 5 in channel 2 reads entry 2 * 16 + 5 = 37.
            weight.floats()[i] = scale[static_cast<std::size_t>((tablePerChannel ? static_cast<std::int64_t>(c) * levels : 0) + q)] + b;
        } else {
            const float s = scale.size() == 1 ? scale[0] : scale[c];
            // A scale of 0.5 and a bias of -1 turn q = 6 into 2.
            weight.floats()[i] = s * static_cast<float>(q) + b;
        }
    }
    // quant_bias is already part of the decoded weights; convolve still reads the operation's
    // separate "bias" operand and adds it to the result.
    convolve(context, weight);
}

}  // namespace

void registerConvOperation(OperationRegistry& registry) {
    // Registered without an inference function, unlike conv, so the checks in runConvQuantized
    // take place when the operation runs.
    registry.add("conv_quantized", runConvQuantized);
    registry.add("conv", runConv, inferConv);
}

}  // namespace ml::mil::ops
