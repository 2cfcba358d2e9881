// conv: grouped, strided, dilated convolution through im2col and sgemm.

#include <optional>
#include <stdexcept>

#include "Platform/ML/MIL/Kernels/Convolution.hpp"
#include "Platform/ML/MIL/Kernels/MatrixProduct.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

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
    Tensor out = context.makeUninitializedOutput(0, geometry.outputDims());  // every element written
    const FloatOperand input(x), w(weight);
    kernels::conv(geometry, input.data(), w.data(), bias ? bias->data() : nullptr, out.floats());
    context.setOutput(0, std::move(out));
}

std::vector<TensorType> inferConv(const InferenceContext& context) {
    const Shape* x = knownShape(context, "x");
    const Shape* weight = knownShape(context, "weight");
    if (!x || !weight) return {};
    // Every parameter that is given must be a constant for the sizes to be known at load.
    auto integers = [&](const char* name, std::optional<Shape>& out) {
        const InferenceInput* input = context.find(name);
        if (!input) {
            out = Shape{};
            return true;
        }
        const Tensor* value = constantInput(context, name);
        if (!value) return false;
        out = value->toIntegers();
        return true;
    };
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
    kernels::ConvPadType padType = kernels::ConvPadType::valid;
    if (padName == "same") padType = kernels::ConvPadType::same;
    else if (padName == "same_lower") padType = kernels::ConvPadType::sameLower;
    else if (padName == "custom") padType = kernels::ConvPadType::custom;
    else if (padName != "valid") throw std::runtime_error("unknown pad_type \"" + padName + "\"");
    try {
        const auto geometry = kernels::convGeometry(*x, *weight, groups->empty() ? 1 : groups->front(), *strides, *dilations,
                                                    padType, *pad);
        return {{declaredType(context), geometry.outputDims()}};
    } catch (const kernels::KernelError& error) {
        throw std::runtime_error(error.what());
    }
}

}  // namespace

void registerConvOperation(OperationRegistry& registry) {
    registry.add("conv", runConv, inferConv);
}

}  // namespace ml::mil::ops
