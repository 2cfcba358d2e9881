// conv_transpose over one or two spatial axes: per group one sgemm giving every input
// position's contribution to each (output channel, kernel tap), then those columns added into
// the result at the positions they reach.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/MIL/Kernels/MatrixProduct.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

// Spreads each input value of a 1-D or 2-D transposed convolution over the output positions its
// kernel reaches. An Axis holds the geometry of one spatial axis, and runConvTranspose fills two
// of them from the checked arguments before it sizes the result. It writes the bias, or zero, into
// every output plane first, because the scatter that follows only adds. For each batch item and
// group, one matrix product yields a row per output channel and kernel tap, and that row is added
// in, shifted by its tap, with positions outside the result dropped.
struct Axis {
    std::int64_t in = 0, kernel = 1, stride = 1, dilation = 1, cropBefore = 0, out = 0;
};

// An absent argument means 1 on each axis. Given values must match the spatial rank and be
// positive, so the geometry computed from them never has a zero or negative step.
std::vector<std::int64_t> perAxis(const OperationContext& context, const char* name, std::size_t spatial) {
    const Tensor* given = context.find(name);
    if (!given || !*given) return std::vector<std::int64_t>(spatial, 1);
    auto values = given->toIntegers();
    if (values.size() != spatial)
        context.fail(std::string(name) + " needs one value per spatial axis (" + std::to_string(spatial) + ")");
    for (auto v : values)
        if (v < 1) context.fail(std::string(name) + " must be at least 1");
    return {values.begin(), values.end()};
}

void runConvTranspose(OperationContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& weight = context.input("weight");
    if (x.rank() != 3 && x.rank() != 4) context.fail("x must be [N, C_in, W] or [N, C_in, H, W]");
    if (weight.rank() != x.rank()) context.fail("weight must be [C_in, C_out / groups, *kernel] with the rank of x");
    const std::size_t spatial = x.rank() - 2;
    const std::int64_t batch = x.shape()[0], inChannels = x.shape()[1];
    const std::int64_t groups = context.integer("groups", 1);
    // The test for groups below 1 comes first, so the remainder is never taken by zero.
    if (groups < 1 || inChannels % groups != 0) context.fail("groups must divide the input channels");
    if (weight.shape()[0] != inChannels)
        context.fail("weight " + kernels::dimsText(weight.shape()) + " does not take " + std::to_string(inChannels) +
                     " input channels");
    // The weight stores output channels per group, so the result has groups times as many. With 4
    // input channels, 2 groups and a weight of [4, 3, ...], groupIn is 2, groupOut is 3 and
    // outChannels is 6.
    const std::int64_t groupOut = weight.shape()[1], outChannels = groupOut * groups, groupIn = inChannels / groups;
    const auto strides = perAxis(context, "strides", spatial);
    const auto dilations = perAxis(context, "dilations", spatial);
    const std::string padType = context.string("pad_type", "valid");
    std::vector<std::int64_t> pad(2 * spatial, 0);
    // The pad argument is read for "custom" alone. Without it the zeros stay, which gives the same
    // result as "valid".
    if (padType == "custom") {
        const Tensor* given = context.find("pad");
        if (given && *given) {
            const auto values = given->toIntegers();
            if (values.size() != 2 * spatial) context.fail("pad needs a begin and an end per spatial axis");
            for (std::size_t i = 0; i < values.size(); ++i) {
                if (values[i] < 0) context.fail("pad must not be negative");
                pad[i] = values[i];
            }
        }
    } else if (padType != "valid" && padType != "same" && padType != "same_lower") {
        context.fail("unknown pad_type \"" + padType + "\"");
    }
    std::vector<std::int64_t> requested;
    if (const Tensor* given = context.find("output_shape"); given && *given) {
        const auto values = given->toIntegers();
        // Either the whole result shape or its spatial sizes alone.
        if (values.size() == x.rank()) requested.assign(values.end() - static_cast<std::ptrdiff_t>(spatial), values.end());
        else if (values.size() == spatial) requested.assign(values.begin(), values.end());
        else context.fail("output_shape needs the result's rank or one size per spatial axis");
    }
    // Both layouts held as 2-D: a 1-D transposed convolution has height 1.
    Axis axes[2];
    for (std::size_t a = 0; a < spatial; ++a) {
        // A 1-D operation fills axes[1] and leaves axes[0] for the unit height; a 2-D one fills
        // both in order.
        Axis& axis = axes[2 - spatial + a];
        axis.in = x.shape()[2 + a];
        axis.kernel = weight.shape()[2 + a];
        axis.stride = strides[a];
        axis.dilation = dilations[a];
        // Full is the uncropped length, from the first tap of the first input to the last tap of
        // the last. With in 3, kernel 3, stride 2 and dilation 1 it is 2 * 2 + 1 * 2 + 1 = 7.
        const std::int64_t full = (axis.in - 1) * axis.stride + axis.dilation * (axis.kernel - 1) + 1;
        // Pads are interleaved by axis: begin and end of the first, then begin and end of the
        // second.
        std::int64_t before = pad[2 * a], after = pad[2 * a + 1];
        if (padType == "same" || padType == "same_lower") {
            // The result is stride times the input; the surplus is cut as conv's "same" pads.
            const std::int64_t total = std::max<std::int64_t>(full - axis.in * axis.stride, 0);
            // An odd surplus puts its extra element at the end for "same" and at the beginning for
            // "same_lower". A full length of 7 from 3 inputs at stride 2 has surplus 1, so they
            // crop 0 and 1 before, and both leave 6.
            before = padType == "same" ? total / 2 : total - total / 2;
            after = total - before;
        }
        axis.cropBefore = before;
        axis.out = full - before - after;
        if (!requested.empty()) {
            // Positions past the full result (an output padding) take the bias alone.
            if (requested[a] < 0) context.fail("output_shape must not be negative");
            // A requested size replaces only the length. The crop before the result stays as
            // computed, so a different size moves the far end and never shifts the values.
            axis.out = requested[a];
        }
        if (axis.out < 0) context.fail("the padding removes more than the whole result");
    }
    // With one input row, one kernel row and no crop, the row loops below run once with oy equal
    // to 0, so 1-D needs no separate path.
    if (spatial == 1) axes[0] = Axis{1, 1, 1, 1, 0, 1};
    const Axis& rows = axes[0];
    const Axis& cols = axes[1];
    Shape shape{batch, outChannels};
    if (spatial == 2) shape.push_back(rows.out);
    shape.push_back(cols.out);
    const Tensor* biasTensor = context.find("bias");
    std::optional<FloatOperand> bias;
    if (biasTensor && *biasTensor) {
        bias.emplace(*biasTensor);
        if (biasTensor->count() != outChannels) context.fail("bias needs one value per output channel");
    }
    Tensor out = context.makeUninitializedOutput(0, shape);  // every element set below
    if (out.kind() != StorageKind::float32) context.fail("the result must be a float tensor");
    float* result = out.floats();
    const std::int64_t outPlane = rows.out * cols.out, inPlane = rows.in * cols.in;
    // This must run before the scatter: the output starts uninitialized, and positions no tap
    // reaches keep exactly this value.
    for (std::int64_t n = 0; n < batch; ++n)
        for (std::int64_t c = 0; c < outChannels; ++c)
            std::fill_n(result + (n * outChannels + c) * outPlane, outPlane, bias ? bias->data()[c] : 0.0f);
    const FloatOperand input(x), w(weight);
    const std::int64_t taps = rows.kernel * cols.kernel, columnRows = groupOut * taps;
    // One scratch buffer serves all batch items and groups, since each product is fully scattered
    // before the next one replaces it.
    std::vector<float> columns(static_cast<std::size_t>(columnRows * inPlane));
    for (std::int64_t n = 0; n < batch; ++n)
        for (std::int64_t g = 0; g < groups; ++g) {
            // columns [groupOut * taps, inPlane] = weight_g^T [groupOut * taps, groupIn] * x_g [groupIn, inPlane]
            kernels::gemm(true, false, columnRows, inPlane, groupIn, w.data() + g * groupIn * columnRows,
                          input.data() + (n * inChannels + g * groupIn) * inPlane, 0.0f, columns.data());
            for (std::int64_t co = 0; co < groupOut; ++co) {
                float* plane = result + (n * outChannels + g * groupOut + co) * outPlane;
                for (std::int64_t ky = 0; ky < rows.kernel; ++ky)
                    for (std::int64_t kx = 0; kx < cols.kernel; ++kx) {
                        // Selects the product row of one output channel and tap. With a 2 by 3
                        // kernel, co 1, ky 1 and kx 2 give (1 * 2 + 1) * 3 + 2 = 11, the last of
                        // the 12 rows for two channels.
                        const float* column = columns.data() + ((co * rows.kernel + ky) * cols.kernel + kx) * inPlane;
                        for (std::int64_t iy = 0; iy < rows.in; ++iy) {
                            // Input row 2 at stride 2, tap 1 at dilation 1 and a crop of 1 lands
                            // on row 2 * 2 + 1 - 1 = 4. Cropped rows come out negative or past the
                            // end and are skipped whole.
                            const std::int64_t oy = iy * rows.stride + ky * rows.dilation - rows.cropBefore;
                            if (oy < 0 || oy >= rows.out) continue;
                            for (std::int64_t ix = 0; ix < cols.in; ++ix) {
                                const std::int64_t ox = ix * cols.stride + kx * cols.dilation - cols.cropBefore;
                                if (ox < 0 || ox >= cols.out) continue;
                                // Neighbouring inputs overlap when the kernel's reach exceeds the
                                // stride, so contributions must accumulate here.
                                plane[oy * cols.out + ox] += column[iy * cols.in + ix];
                            }
                        }
                    }
            }
        }
    context.setOutput(0, std::move(out));
}

}  // namespace

void registerConvTransposeOperations(OperationRegistry& registry) {
    registry.add("conv_transpose", runConvTranspose);
}

}  // namespace ml::mil::ops
