// softmax along one axis.

#include "Platform/ML/MIL/Kernels/Reduction.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

// The kernel reads x as floats and writes straight into the output, which has x's shape.
void runSoftmax(OperationContext& context) {
    const Tensor& x = context.input("x");
    // When the program gives no axis, softmax runs along the last one.
    const std::size_t axis = axisOf(context, context.integer("axis", -1), x.rank());
    Tensor out = context.makeOutput(0, x.shape());
    const FloatOperand values(x);
    kernels::softmax(values.data(), x.shape(), axis, out.floats());
    context.setOutput(0, std::move(out));
}

}  // namespace

void registerSoftmaxOperation(OperationRegistry& registry) {
    registry.add("softmax", runSoftmax);
}

}  // namespace ml::mil::ops
