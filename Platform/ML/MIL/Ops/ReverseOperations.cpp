// Reversing along axes: reverse (every axis, or the given ones) and reverse_sequence (the
// first lengths[b] steps of each batch entry b, the rest left in place).

#include <cstring>
#include <string>
#include <vector>

#include "Platform/ML/MIL/Kernels/DataMovement.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

using kernels::Dims;

// Turns each listed axis into a strided slice that starts at its last index and steps by -1, while
// the other axes start at 0 and step by 1. For shape [2,3] and axes [1], begin is [0,2] and stride
// is [1,-1], so each row is read in the order 2, 1, 0.
void runReverse(OperationContext& context) {
    const Tensor& x = context.input("x");
    std::vector<std::size_t> axes;
    if (context.has("axes")) {
        axes = axesOf(context, context.integers("axes"), x.rank());
    } else {
        for (std::size_t d = 0; d < x.rank(); ++d) axes.push_back(d);
    }
    Dims begin(x.rank(), 0), stride(x.rank(), 1);
    for (std::size_t axis : axes) {
        // An axis of size 0 has no last index; leaving its begin at 0 avoids a start of -1.
        if (x.shape()[axis] == 0) continue;
        begin[axis] = x.shape()[axis] - 1;
        stride[axis] = -1;
    }
    Tensor out = outputLike(context, 0, x.shape(), x, false);
    // An empty x has nothing to move, so the kernel is not called and the empty output is set as
    // it is.
    if (x.count() > 0)
        kernels::stridedSlice(x.rawData(), x.shape(), begin, stride, x.shape(), writableBytes(out), elementBytes(context, x));
    context.setOutput(0, std::move(out));
}

void runReverseSequence(OperationContext& context) {
    const Tensor& x = context.input("x");
    const auto lengths = context.integers("lengths");
    const std::size_t seqAxis = axisOf(context, context.integer("seq_axis", 0), x.rank());
    const std::size_t batchAxis = axisOf(context, context.integer("batch_axis", 0), x.rank());
    // Both default to 0, so a program that leaves both out fails here. With one shared axis, b and
    // s would be the same index.
    if (seqAxis == batchAxis) context.fail("seq_axis and batch_axis must differ");
    const std::int64_t batch = x.shape()[batchAxis], steps = x.shape()[seqAxis];
    // The loop below reads lengths[b] unchecked and relies on this count.
    if (static_cast<std::int64_t>(lengths.size()) != batch)
        context.fail("lengths needs one entry per batch entry (" + std::to_string(batch) + ")");
    // A length within 0..steps keeps the mirrored step inside the axis, so from never leaves its
    // own batch entry.
    for (auto length : lengths)
        if (length < 0 || length > steps)
            context.fail("length " + std::to_string(length) + " is outside 0.." + std::to_string(steps));
    const std::size_t bytes = elementBytes(context, x);
    Tensor out = outputLike(context, 0, x.shape(), x, false);
    const auto* source = static_cast<const std::uint8_t*>(x.rawData());
    auto* target = static_cast<std::uint8_t*>(writableBytes(out));
    const Dims strides = kernels::contiguousStrides(x.shape());
    // Walks every element; the one at step s of batch entry b comes from step length - 1 - s
    // when s < length.
    Dims index(x.rank(), 0);
    for (std::int64_t i = 0; i < x.count(); ++i) {
        const std::int64_t b = index[batchAxis], s = index[seqAxis];
        std::int64_t from = i;
        // The source step is length - 1 - s, which lies length - 1 - 2s steps from s. With length
        // 3 the shifts are +2, 0 and -2 strides for s = 0, 1, 2; steps from 3 on keep from = i.
        if (s < lengths[static_cast<std::size_t>(b)]) from = i + (lengths[static_cast<std::size_t>(b)] - 1 - 2 * s) * strides[seqAxis];
        std::memcpy(target + i * bytes, source + from * bytes, bytes);
        // Advances index like an odometer, last axis fastest, so that it stays in step with the
        // flat position i.
        for (std::size_t d = x.rank(); d-- > 0;) {
            if (++index[d] < x.shape()[d]) break;
            index[d] = 0;
        }
    }
    context.setOutput(0, std::move(out));
}

}  // namespace

void registerReverseOperations(OperationRegistry& registry) {
    registry.add("reverse", runReverse);
    registry.add("reverse_sequence", runReverseSequence);
}

}  // namespace ml::mil::ops
