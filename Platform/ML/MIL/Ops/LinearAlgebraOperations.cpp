// linear, matmul and conv: the operations backed by sgemm.

#include "Platform/ML/MIL/Kernels/Convolution.hpp"
#include "Platform/ML/MIL/Kernels/MatrixProduct.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

std::optional<FloatOperand> optionalOperand(const OperationContext& context, const char* name) {
    const Tensor* t = context.find(name);
    if (!t || !*t) return std::nullopt;
    return FloatOperand(*t);
}

void runLinear(OperationContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& weight = context.input("weight");
    if (x.rank() < 1 || weight.rank() != 2) context.fail("x needs rank 1 or more and weight rank 2");
    const std::int64_t dIn = x.shape().back(), dOut = weight.shape()[0];
    if (weight.shape()[1] != dIn)
        context.fail("weight " + kernels::dimsText(weight.shape()) + " does not take inputs of " + std::to_string(dIn));
    const auto bias = optionalOperand(context, "bias");
    if (bias && kernels::elementCount(bias->shape()) != dOut) context.fail("bias needs one value per output");
    Shape shape = x.shape();
    shape.back() = dOut;
    Tensor out = context.makeOutput(0, shape);
    const FloatOperand a(x), w(weight);
    kernels::linear(a.data(), dIn == 0 ? 0 : x.count() / dIn, dIn, w.data(), dOut, bias ? bias->data() : nullptr,
                    out.floats());
    context.setOutput(0, std::move(out));
}

void runMatmul(OperationContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& y = context.input("y");
    const bool transposeX = context.boolean("transpose_x", false);
    const bool transposeY = context.boolean("transpose_y", false);
    const Shape shape = runKernel(context, [&] { return kernels::matmulDims(x.shape(), transposeX, y.shape(), transposeY); });
    Tensor out = context.makeOutput(0, shape);
    const FloatOperand a(x), b(y);
    kernels::matmul(a.data(), x.shape(), transposeX, b.data(), y.shape(), transposeY, out.floats());
    context.setOutput(0, std::move(out));
}

void runConv(OperationContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& weight = context.input("weight");
    const std::string padName = context.string("pad_type", "valid");
    kernels::ConvPadType padType = kernels::ConvPadType::valid;
    if (padName == "same") padType = kernels::ConvPadType::same;
    else if (padName == "same_lower") padType = kernels::ConvPadType::sameLower;
    else if (padName == "custom") padType = kernels::ConvPadType::custom;
    else if (padName != "valid") context.fail("unknown pad_type \"" + padName + "\"");
    const auto geometry = runKernel(context, [&] {
        return kernels::convGeometry(x.shape(), weight.shape(), context.integer("groups", 1), context.integers("strides"),
                                     context.integers("dilations"), padType, context.integers("pad"));
    });
    const auto bias = optionalOperand(context, "bias");
    if (bias && kernels::elementCount(bias->shape()) != geometry.outChannels)
        context.fail("bias needs one value per output channel");
    Tensor out = context.makeOutput(0, geometry.outputDims());
    const FloatOperand input(x), w(weight);
    kernels::conv(geometry, input.data(), w.data(), bias ? bias->data() : nullptr, out.floats());
    context.setOutput(0, std::move(out));
}

}  // namespace

void registerLinearAlgebraOperations(OperationRegistry& registry) {
    registry.add("linear", runLinear);
    registry.add("matmul", runMatmul);
    registry.add("conv", runConv);
}

}  // namespace ml::mil::ops
