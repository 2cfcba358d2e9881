// linear and matmul: the products backed by sgemm.

#include <optional>
#include <stdexcept>

#include "Platform/ML/MIL/Kernels/MatrixProduct.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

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
    Tensor out = floatResult(context, 0, shape);  // the product writes every element
    const FloatOperand a(x), w(weight);
    kernels::linear(a.data(), dIn == 0 ? 0 : x.count() / dIn, dIn, w.data(), dOut, bias ? bias->data() : nullptr,
                    out.floats());
    setFloatResult(context, 0, std::move(out));
}

void runMatmul(OperationContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& y = context.input("y");
    const bool transposeX = context.boolean("transpose_x", false);
    const bool transposeY = context.boolean("transpose_y", false);
    const Shape shape = runKernel(context, [&] { return kernels::matmulDims(x.shape(), transposeX, y.shape(), transposeY); });
    Tensor out = floatResult(context, 0, shape);  // the product writes every element
    const FloatOperand a(x), b(y);
    kernels::matmul(a.data(), x.shape(), transposeX, b.data(), y.shape(), transposeY, out.floats());
    setFloatResult(context, 0, std::move(out));
}

std::vector<TensorType> inferLinear(const InferenceContext& context) {
    const Shape* x = knownShape(context, "x");
    const Shape* weight = knownShape(context, "weight");
    if (!x || !weight) return {};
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

}  // namespace

void registerLinearOperations(OperationRegistry& registry) {
    registry.add("linear", runLinear, inferLinear);
    registry.add("matmul", runMatmul, inferMatmul);
}

}  // namespace ml::mil::ops
