// pad (constant, reflect, replicate) and tile.

#include <algorithm>
#include <cstring>

#include "Platform/ML/MIL/Kernels/DataMovement.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

using kernels::Dims;
using kernels::elementCount;

void runPad(OperationContext& context) {
    const Tensor& x = context.input("x");
    const auto amounts = context.integers("pad");
    const std::string mode = context.string("mode", "constant");
    const auto constant = static_cast<float>(context.number("constant_val", 0.0));
    if (amounts.size() % 2 != 0 || amounts.size() / 2 > x.rank())
        context.fail("pad needs a before and after amount for at most every axis");
    // The amounts cover the last axes; the leading ones are not padded.
    Dims pads(2 * x.rank() - amounts.size(), 0);
    // Axis d now has its before amount at 2d and its after amount at 2d + 1. At rank 4, amounts
    // [1, 1, 2, 2] become [0, 0, 0, 0, 1, 1, 2, 2]. The size check above keeps the count of
    // leading zeros from wrapping below zero.
    pads.insert(pads.end(), amounts.begin(), amounts.end());
    kernels::PadMode padMode = kernels::PadMode::constant;
    if (mode == "reflect") padMode = kernels::PadMode::reflect;
    else if (mode == "replicate") padMode = kernels::PadMode::replicate;
    else if (mode != "constant") context.fail("unknown mode \"" + mode + "\"");
    Shape shape = x.shape();
    for (std::size_t d = 0; d < x.rank(); ++d) {
        // Each sum is written back to shape[d] even while it is still partial, and only the final
        // size is tested for being negative. A size of 5 with amounts -2 and 1 gives 4 and passes
        // this test.
        if (__builtin_add_overflow(shape[d], pads[2 * d], &shape[d]) ||
            __builtin_add_overflow(shape[d], pads[2 * d + 1], &shape[d]) || shape[d] < 0)
            context.fail("pad amounts leave axis " + std::to_string(d) + " without a size");
    }
    Tensor out = context.makeUninitializedOutput(0, shape);  // padding or a value in every element
    // Must come before out.floats() is used. The input may have another storage kind, since
    // FloatOperand converts it.
    if (out.kind() != StorageKind::float32) context.fail("pad supports float tensors");
    const FloatOperand values(x);
    runKernel(context, [&] { kernels::pad(values.data(), x.shape(), pads, padMode, constant, out.floats()); });
    context.setOutput(0, std::move(out));
}

void runTile(OperationContext& context) {
    const Tensor& x = context.input("x");
    const auto reps = context.integers("reps");
    if (reps.size() != x.rank()) context.fail("reps needs one entry per axis");
    Shape shape = x.shape();
    for (std::size_t d = 0; d < shape.size(); ++d) {
        // An axis of size 3 with 2 repeats becomes 6.
        const auto size = checkedProduct(shape[d], reps[d]);  // nothing when negative or too large
        if (!size) context.fail("reps " + std::to_string(reps[d]) + " cannot repeat axis " + std::to_string(d));
        shape[d] = *size;
    }
    // Tiling moves raw elements without converting them, so the result must have the storage kind
    // of x. elementBytes() below turns string tensors away.
    Tensor out = outputLike(context, 0, shape, x);
    runKernel(context, [&] { kernels::tile(x.rawData(), x.shape(), reps, writableBytes(out), elementBytes(context, x)); });
    context.setOutput(0, std::move(out));
}

}  // namespace

void registerPadTileOperations(OperationRegistry& registry) {
    registry.add("pad", runPad);
    registry.add("tile", runTile);
}

}  // namespace ml::mil::ops
