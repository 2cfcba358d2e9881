// linear, matmul and conv: the operations backed by sgemm.

#include <optional>
#include <stdexcept>

#include "Platform/ML/MIL/Kernels/Convolution.hpp"
#include "Platform/ML/MIL/Kernels/MatrixProduct.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

// Runs linear, matmul and conv, and works out their result shapes at load time. The run functions
// check the operands, settle the output shape, allocate it and pass float pointers to a kernel;
// linear and conv pass a null pointer when there is no bias. The infer functions return no types
// while a needed shape is unknown and throw when the operands cannot fit. matmul and conv take
// their shapes from the same kernel functions in both phases, whereas linear spells out its rule
// twice, and the two must stay in step.
std::optional<FloatOperand> optionalOperand(const OperationContext& context, const char* name) {
    const Tensor* t = context.find(name);
    // A tensor that tests false is treated like an absent one, so callers have a single case to
    // handle.
    if (!t || !*t) return std::nullopt;
    return FloatOperand(*t);
}

// Multiplies along the last axis of x and keeps the axes before it. With x [2, 3, 4] and weight
// [5, 4], the kernel gets 24 / 4 = 6 rows of 4 inputs and the output is [2, 3, 5].
void runLinear(OperationContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& weight = context.input("weight");
    if (x.rank() < 1 || weight.rank() != 2) context.fail("x needs rank 1 or more and weight rank 2");
    const std::int64_t dIn = x.shape().back(), dOut = weight.shape()[0];
    if (weight.shape()[1] != dIn)
        context.fail("weight " + kernels::dimsText(weight.shape()) + " does not take inputs of " + std::to_string(dIn));
    const auto bias = optionalOperand(context, "bias");
    // Only the number of values counts, so a bias of shape [1, dOut] is accepted as well as
    // [dOut].
    if (bias && kernels::elementCount(bias->shape()) != dOut) context.fail("bias needs one value per output");
    Shape shape = x.shape();
    shape.back() = dOut;
    Tensor out = context.makeUninitializedOutput(0, shape);  // the product writes every element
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
    // The shape has to be settled first, since the kernel writes through a bare pointer into an
    // output allocated from it.
    const Shape shape = runKernel(context, [&] { return kernels::matmulDims(x.shape(), transposeX, y.shape(), transposeY); });
    Tensor out = context.makeUninitializedOutput(0, shape);  // the product writes every element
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
    // The geometry is computed once and then drives the bias check, the output shape and the
    // kernel, which keeps the three in agreement.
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

// ---- load-time inference: shapes the products will have, so a program that declares others
// (or whose operands can never fit) fails when it loads, naming the operation and its line.

const Shape* knownShape(const InferenceContext& context, const char* name) {
    const InferenceInput* input = context.find(name);
    if (!input || input->types.empty()) return nullptr;
    // A negative dimension is one still open, and a single one makes the whole shape unknown. A
    // scalar's shape is known but empty, so callers must test for that before using back().
    for (auto d : input->types.front().shape)
        if (d < 0) return nullptr;
    return &input->types.front().shape;
}

const Tensor* constantInput(const InferenceContext& context, const char* name) {
    const InferenceInput* input = context.find(name);
    // Null stands for a missing input as well as for one without a constant value; a caller that
    // must tell them apart asks find first, as inferConv does.
    return input && !input->constantValues.empty() ? input->constantValues.front() : nullptr;
}

DType declaredType(const InferenceContext& context) {
    // Inference here works out sizes only, so the element type is taken from the declaration, or
    // is fp32 if there is none.
    return context.declaredOutputs.empty() ? DType::fp32 : context.declaredOutputs.front().dtype;
}

std::vector<TensorType> inferLinear(const InferenceContext& context) {
    const Shape* x = knownShape(context, "x");
    const Shape* weight = knownShape(context, "weight");
    if (!x || !weight) return {};
    // The order of the tests matters: back() and at(1) are reached only once x has an axis and
    // weight has rank 2.
    if (x->empty() || weight->size() != 2 || weight->at(1) != x->back())
        throw std::runtime_error("weight " + kernels::dimsText(*weight) + " does not take x " + kernels::dimsText(*x));
    Shape out = *x;
    out.back() = weight->at(0);
    return {{declaredType(context), out}};
}

std::vector<TensorType> inferMatmul(const InferenceContext& context) {
    const Shape* x = knownShape(context, "x");
    const Shape* y = knownShape(context, "y");
    if (!x || !y) return {};
    // An absent flag reads as false, the same default as in runMatmul.
    auto flag = [&](const char* name) {
        const Tensor* value = constantInput(context, name);
        return value && value->boolean(0);
    };
    try {
        return {{declaredType(context), kernels::matmulDims(*x, flag("transpose_x"), *y, flag("transpose_y"))}};
    } catch (const kernels::KernelError& error) {
        throw std::runtime_error(error.what());
    }
}

std::vector<TensorType> inferConv(const InferenceContext& context) {
    const Shape* x = knownShape(context, "x");
    const Shape* weight = knownShape(context, "weight");
    if (!x || !weight) return {};
    // Every parameter that is given must be a constant for the sizes to be known at load.
    auto integers = [&](const char* name, std::optional<Shape>& out) {
        const InferenceInput* input = context.find(name);
        // An absent parameter becomes an empty list and counts as known. False is kept for one
        // that is given without a constant value, and it makes inferConv give up without an error.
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
        // The four optionals all hold a list here, because a false from the lambda has already
        // returned. An empty groups means 1, as in runConv.
        const auto geometry = kernels::convGeometry(*x, *weight, groups->empty() ? 1 : groups->front(), *strides, *dilations,
                                                    padType, *pad);
        return {{declaredType(context), geometry.outputDims()}};
    } catch (const kernels::KernelError& error) {
        throw std::runtime_error(error.what());
    }
}

}  // namespace

void registerLinearAlgebraOperations(OperationRegistry& registry) {
    registry.add("linear", runLinear, inferLinear);
    registry.add("matmul", runMatmul, inferMatmul);
    registry.add("conv", runConv, inferConv);
}

}  // namespace ml::mil::ops
