// conv_transpose over one, two or three spatial axes: per group one sgemm giving every input
// position's contribution to each (output channel, kernel tap), then those columns added into
// the result at the positions they reach.

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/MIL/Kernels/MatrixProduct.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

// Sizes of one spatial axis. `cropBefore` is how many leading positions of the full result are cut
// off; the trailing cut is not stored, since it shows only in `out`.
struct Axis {
    std::int64_t in = 0, kernel = 1, stride = 1, dilation = 1, cropBefore = 0, out = 0;
};

using Integers = std::optional<std::vector<std::int64_t>>;

// The operands that fix a transposed convolution's sizes, each absent when not given.
struct Operands {
    // An unset optional means the operand was not given and its default applies. An empty list is
    // not the same thing, except for groups, where both give 1.
    Integers groups, strides, dilations, pad, outputShape;
    std::string padType = "valid";
};

struct Geometry {
    // Totals and per-group counts are kept side by side: inChannels is groups * groupIn,
    // outChannels is groups * groupOut.
    std::int64_t batch = 0, inChannels = 0, outChannels = 0, groups = 1, groupIn = 0, groupOut = 0;
    Axis depth, rows, cols;  // fewer spatial axes: the leading ones of size one
    Shape shape;      // [N, C_out, *out spatial]
};

// Reports every problem geometryOf finds. runConvTranspose catches the exception and fails the
// operation with its text; inferConvTranspose lets it through to its caller.
[[noreturn]] void refuse(const std::string& message) { throw std::runtime_error(message); }

// Gives one value for each spatial axis, all ones when the operand is absent. A list that is given
// but empty fails the length check.
std::vector<std::int64_t> perAxis(const Integers& given, const char* name, std::size_t spatial) {
    if (!given) return std::vector<std::int64_t>(spatial, 1);
    if (given->size() != spatial)
        refuse(std::string(name) + " needs one value per spatial axis (" + std::to_string(spatial) + ")");
    for (auto v : *given)
        if (v < 1) refuse(std::string(name) + " must be at least 1");
    return *given;
}

// Checks the operands against x and weight and resolves every size; throws naming the problem.
Geometry geometryOf(const Shape& x, const Shape& weight, const Operands& operands) {
    if (x.size() < 3 || x.size() > 5) refuse("x must be [N, C_in, W], [N, C_in, H, W] or [N, C_in, D, H, W]");
    if (weight.size() != x.size()) refuse("weight must be [C_in, C_out / groups, *kernel] with the rank of x");
    const std::size_t spatial = x.size() - 2;
    Geometry g;
    g.batch = x[0];
    g.inChannels = x[1];
    g.groups = operands.groups && !operands.groups->empty() ? operands.groups->front() : 1;
    // The first test guards the remainder against a division by zero.
    if (g.groups < 1 || g.inChannels % g.groups != 0) refuse("groups must divide the input channels");
    if (weight[0] != g.inChannels)
        refuse("weight " + kernels::dimsText(weight) + " does not take " + std::to_string(g.inChannels) +
               " input channels");
    // The weight leads with the input channels here, and its second size counts the output
    // channels of one group. A weight of [8, 3, 5] with 2 groups has groupIn 4 and 3 * 2 = 6
    // output channels.
    g.groupOut = weight[1];
    g.outChannels = g.groupOut * g.groups;
    g.groupIn = g.inChannels / g.groups;
    const auto strides = perAxis(operands.strides, "strides", spatial);
    const auto dilations = perAxis(operands.dilations, "dilations", spatial);
    const std::string& padType = operands.padType;
    // Stays at zero unless the type is "custom": a pad given along with another type is not read.
    std::vector<std::int64_t> pad(2 * spatial, 0);
    if (padType == "custom") {
        if (operands.pad) {
            if (operands.pad->size() != 2 * spatial) refuse("pad needs a begin and an end per spatial axis");
            for (std::size_t i = 0; i < pad.size(); ++i) {
                if ((*operands.pad)[i] < 0) refuse("pad must not be negative");
                pad[i] = (*operands.pad)[i];
            }
        }
    } else if (padType != "valid" && padType != "same" && padType != "same_lower") {
        refuse("unknown pad_type \"" + padType + "\"");
    }
    // Empty means that no output size was asked for. A valid output_shape always fills it, as
    // there is at least one spatial axis.
    std::vector<std::int64_t> requested;
    if (operands.outputShape) {
        const auto& values = *operands.outputShape;
        // Either the whole result shape or its spatial sizes alone.
        if (values.size() == x.size()) requested.assign(values.end() - static_cast<std::ptrdiff_t>(spatial), values.end());
        else if (values.size() == spatial) requested = values;
        else refuse("output_shape needs the result's rank or one size per spatial axis");
    }
    // Every layout held as 3-D: the missing leading axes have size one.
    Axis axes[3] = {Axis{1, 1, 1, 1, 0, 1}, Axis{1, 1, 1, 1, 0, 1}, Axis{}};
    for (std::size_t a = 0; a < spatial; ++a) {
        // Fills the array from the back: a single spatial axis becomes the columns, two become
        // rows and columns.
        Axis& axis = axes[3 - spatial + a];
        axis.in = x[2 + a];
        axis.kernel = weight[2 + a];
        axis.stride = strides[a];
        axis.dilation = dilations[a];
        // Size before any cut, from the first tap of the first input to the last tap of the last
        // one. Input 4, stride 2, kernel 3 and dilation 1 give 3 * 2 + 2 + 1 = 9.
        const std::int64_t full = (axis.in - 1) * axis.stride + axis.dilation * (axis.kernel - 1) + 1;
        std::int64_t before = pad[2 * a], after = pad[2 * a + 1];
        if (padType == "same" || padType == "same_lower") {
            // The result is stride times the input; the surplus is cut as conv's "same" pads.
            const std::int64_t total = std::max<std::int64_t>(full - axis.in * axis.stride, 0);
            // With a full size of 9 and 4 * 2 = 8 wanted, total is 1: "same" cuts it at the end,
            // "same_lower" at the start.
            before = padType == "same" ? total / 2 : total - total / 2;
            after = total - before;
        }
        axis.cropBefore = before;
        axis.out = full - before - after;
        if (!requested.empty()) {
            // Positions past the full result (an output padding) take the bias alone.
            if (requested[a] < 0) refuse("output_shape must not be negative");
            // Moves only the end of the result. cropBefore stays as the padding set it, so the
            // requested size does not shift where the contributions land.
            axis.out = requested[a];
        }
        if (axis.out < 0) refuse("the padding removes more than the whole result");
    }
    g.depth = axes[0];
    g.rows = axes[1];
    g.cols = axes[2];
    g.shape = {g.batch, g.outChannels};
    // Leaves out the filler axes, so the result has the rank of x.
    for (std::size_t a = 3 - spatial; a < 3; ++a) g.shape.push_back(axes[a].out);
    return g;
}

// Resolves the sizes, fills the result with the bias and then adds the contributions group by
// group. The fill has to come first, because the later steps only add to what is there.
void runConvTranspose(OperationContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& weight = context.input("weight");
    Operands operands;
    auto integers = [&](const char* name, Integers& out) {
        // A tensor that is found but tests false is treated as not given.
        if (const Tensor* given = context.find(name); given && *given) out = given->toIntegers();
    };
    integers("groups", operands.groups);
    integers("strides", operands.strides);
    integers("dilations", operands.dilations);
    integers("pad", operands.pad);
    integers("output_shape", operands.outputShape);
    operands.padType = context.string("pad_type", "valid");
    Geometry geometry;
    try {
        geometry = geometryOf(x.shape(), weight.shape(), operands);
    } catch (const std::runtime_error& error) {
        context.fail(error.what());
    }
    const std::int64_t batch = geometry.batch, inChannels = geometry.inChannels, outChannels = geometry.outChannels;
    const std::int64_t groups = geometry.groups, groupIn = geometry.groupIn, groupOut = geometry.groupOut;
    const Axis& depth = geometry.depth;
    const Axis& rows = geometry.rows;
    const Axis& cols = geometry.cols;
    const Shape& shape = geometry.shape;
    const Tensor* biasTensor = context.find("bias");
    std::optional<FloatOperand> bias;
    if (biasTensor && *biasTensor) {
        bias.emplace(*biasTensor);
        // The fill below reads one bias value per output channel, so the count must match exactly.
        if (biasTensor->count() != outChannels) context.fail("bias needs one value per output channel");
    }
    Tensor out = context.makeUninitializedOutput(0, shape);  // every element set below
    if (out.kind() != StorageKind::float32) context.fail("the result must be a float tensor");
    float* result = out.floats();
    const std::int64_t outPlane = depth.out * rows.out * cols.out, inPlane = depth.in * rows.in * cols.in;
    // Positions that no tap reaches keep this value, which is why the whole plane is set even
    // without a bias.
    for (std::int64_t n = 0; n < batch; ++n)
        for (std::int64_t c = 0; c < outChannels; ++c)
            std::fill_n(result + (n * outChannels + c) * outPlane, outPlane, bias ? bias->data()[c] : 0.0f);
    const FloatOperand input(x), w(weight);
    // One row for each pair of output channel within the group and kernel tap: 3 channels and a
    // kernel of 5 make 15 rows, each with a value for every input position.
    const std::int64_t taps = depth.kernel * rows.kernel * cols.kernel, columnRows = groupOut * taps;
    // Shared by all batch items and groups, as each product replaces the previous contents.
    std::vector<float> columns(static_cast<std::size_t>(columnRows * inPlane));
    for (std::int64_t n = 0; n < batch; ++n)
        for (std::int64_t g = 0; g < groups; ++g) {
            // columns [groupOut * taps, inPlane] = weight_g^T [groupOut * taps, groupIn] * x_g [groupIn, inPlane]
            kernels::gemm(true, false, columnRows, inPlane, groupIn, w.data() + g * groupIn * columnRows,
                          input.data() + (n * inChannels + g * groupIn) * inPlane, 0.0f, columns.data());
            for (std::int64_t co = 0; co < groupOut; ++co) {
                float* plane = result + (n * outChannels + g * groupOut + co) * outPlane;
                for (std::int64_t kz = 0; kz < depth.kernel; ++kz)
                    for (std::int64_t ky = 0; ky < rows.kernel; ++ky)
                        for (std::int64_t kx = 0; kx < cols.kernel; ++kx) {
                            // The row order has to follow the weight's layout of channel, depth,
                            // row, column. With a 1 x 1 x 5 kernel, channel 2 and tap 3 are row 2
                            // * 5 + 3 = 13.
                            const float* column =
                                columns.data() + (((co * depth.kernel + kz) * rows.kernel + ky) * cols.kernel + kx) * inPlane;
                            for (std::int64_t iz = 0; iz < depth.in; ++iz) {
                                // Target position of this input and tap. The lower bound drops
                                // what the leading cut removes, the upper bound what falls into
                                // the trailing one.
                                const std::int64_t oz = iz * depth.stride + kz * depth.dilation - depth.cropBefore;
                                if (oz < 0 || oz >= depth.out) continue;
                                for (std::int64_t iy = 0; iy < rows.in; ++iy) {
                                    const std::int64_t oy = iy * rows.stride + ky * rows.dilation - rows.cropBefore;
                                    if (oy < 0 || oy >= rows.out) continue;
                                    for (std::int64_t ix = 0; ix < cols.in; ++ix) {
                                        // With stride 2 and a leading cut of 1, input 0 and tap 0
                                        // give -1 and are dropped, while input 1 and tap 2 land on
                                        // 2 + 2 - 1 = 3.
                                        const std::int64_t ox = ix * cols.stride + kx * cols.dilation - cols.cropBefore;
                                        if (ox < 0 || ox >= cols.out) continue;
                                        // Added, not assigned, since several pairs can meet in one
                                        // place: at stride 1, input 0 with tap 1 and input 1 with
                                        // tap 0 both reach position 1.
                                        plane[(oz * rows.out + oy) * cols.out + ox] += column[(iz * rows.in + iy) * cols.in + ix];
                                    }
                                }
                            }
                        }
            }
        }
    context.setOutput(0, std::move(out));
}

// Load-time inference: a program declaring another result shape, or whose operands can never
// fit, fails when it loads. Every size operand given must then be a constant.
std::vector<TensorType> inferConvTranspose(const InferenceContext& context) {
    // Returns null if the input is absent, has no type or has a negative size, which marks a
    // dimension as not known.
    auto known = [&](const char* name) -> const Shape* {
        const InferenceInput* input = context.find(name);
        if (!input || input->types.empty()) return nullptr;
        for (auto d : input->types.front().shape)
            if (d < 0) return nullptr;
        return &input->types.front().shape;
    };
    const Shape* x = known("x");
    const Shape* weight = known("weight");
    if (!x || !weight) return {};
    // Null has two meanings, told apart by `unknown`: not given, or given without a constant
    // value. The flag is never reset, so after the first such operand the later ones come back as
    // null too.
    auto constant = [&](const char* name, bool& unknown) -> const Tensor* {
        const InferenceInput* input = context.find(name);
        if (!input) return nullptr;  // absent: its default
        if (input->constantValues.empty() || !input->constantValues.front()) unknown = true;
        return unknown ? nullptr : input->constantValues.front();
    };
    Operands operands;
    bool unknown = false;
    auto integers = [&](const char* name, Integers& out) {
        if (const Tensor* value = constant(name, unknown)) out = value->toIntegers();
    };
    integers("groups", operands.groups);
    integers("strides", operands.strides);
    integers("dilations", operands.dilations);
    integers("pad", operands.pad);
    integers("output_shape", operands.outputShape);
    if (const Tensor* value = constant("pad_type", unknown)) operands.padType = value->string(0);
    // Must be tested before geometryOf runs: an operand skipped as not constant looks absent there
    // and would silently get its default, giving a wrong shape.
    if (unknown) return {};
    // The element type is taken from the first declared output, with fp32 where none is declared.
    const DType type = context.declaredOutputs.empty() ? DType::fp32 : context.declaredOutputs.front().dtype;
    return {{type, geometryOf(*x, *weight, operands).shape}};
}

}  // namespace

void registerConvTransposeOperation(OperationRegistry& registry) {
    // Both functions get their sizes from geometryOf, so the shape inferred at load follows the
    // same rules as the one built at run time.
    registry.add("conv_transpose", runConvTranspose, inferConvTranspose);
}

}  // namespace ml::mil::ops
