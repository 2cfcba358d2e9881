// Reductions (sum, mean, max, min, argmax, argmin over axes, keep_dims) and softmax.

#include <algorithm>

#include "Platform/ML/MIL/Kernels/Reduction.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

using kernels::ReduceFunction;

void runReduce(OperationContext& context, ReduceFunction function) {
    const Tensor& x = context.input("x");
    std::vector<std::size_t> axes;
    if (context.has("axes")) {
        axes = axesOf(context, context.integers("axes"), x.rank());
    }
    const bool keepDims = context.boolean("keep_dims", false);
    Tensor out = context.makeOutput(0, reducedShape(x.shape(), axes, keepDims));
    if (out.kind() != StorageKind::float32) context.fail("the result must be a float tensor");
    const FloatOperand values(x);
    runKernel(context, [&] { kernels::reduce(function, values.data(), x.shape(), axes, out.floats()); });
    context.setOutput(0, std::move(out));
}

void runArgReduce(OperationContext& context, bool maximum) {
    const Tensor& x = context.input("x");
    const std::size_t axis = axisOf(context, context.integer("axis", -1), x.rank());
    const bool keepDims = context.boolean("keep_dims", false);
    Tensor out = context.makeOutput(0, reducedShape(x.shape(), {axis}, keepDims));
    const FloatOperand values(x);
    std::vector<std::int32_t> indices(static_cast<std::size_t>(out.count()));
    runKernel(context, [&] {
        if (maximum) kernels::argmax(values.data(), x.shape(), axis, indices.data());
        else kernels::argmin(values.data(), x.shape(), axis, indices.data());
    });
    storeIntegers(out, indices.data());
    context.setOutput(0, std::move(out));
}

void runSoftmax(OperationContext& context) {
    const Tensor& x = context.input("x");
    const std::size_t axis = axisOf(context, context.integer("axis", -1), x.rank());
    Tensor out = context.makeOutput(0, x.shape());
    const FloatOperand values(x);
    kernels::softmax(values.data(), x.shape(), axis, out.floats());
    context.setOutput(0, std::move(out));
}

}  // namespace

void registerReductionOperations(OperationRegistry& registry) {
    registry.add("reduce_sum", [](OperationContext& c) { runReduce(c, ReduceFunction::sum); });
    registry.add("reduce_mean", [](OperationContext& c) { runReduce(c, ReduceFunction::mean); });
    registry.add("reduce_max", [](OperationContext& c) { runReduce(c, ReduceFunction::max); });
    registry.add("reduce_min", [](OperationContext& c) { runReduce(c, ReduceFunction::min); });
    registry.add("reduce_argmax", [](OperationContext& c) { runArgReduce(c, true); });
    registry.add("reduce_argmin", [](OperationContext& c) { runArgReduce(c, false); });
    registry.add("softmax", runSoftmax);
}

}  // namespace ml::mil::ops
