// The operations a stateful decoder's key/value cache needs: the runtime shape of a tensor
// (the sequence length of a flexible input, the length of an attention mask) and writing a
// window of new values into the cache (in place when no one else holds it, else into a copy).

#include <algorithm>
#include <cstring>

#include "Platform/ML/MIL/Kernels/Dims.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

void runShape(OperationContext& context) {
    const Tensor& x = context.input("x");
    std::vector<std::int32_t> dims;
    for (std::int64_t d : x.shape()) dims.push_back(static_cast<std::int32_t>(d));
    Tensor out = context.makeOutput(0, {static_cast<std::int64_t>(dims.size())});
    storeIntegers(out, dims.data());
    context.setOutput(0, std::move(out));
}

// x with the window begin ..< end (step stride; masks as in slice_by_index) replaced by update,
// whose shape is the window's without the squeezed axes. The window must lie inside x: a
// cache written past its capacity is an error, never a silent clamp.
void runSliceUpdate(OperationContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& given = context.input("update");
    const std::size_t rank = x.rank();
    const auto [begin, end, stride, beginMask, endMask, squeezeMask] = sliceArguments(context, x);

    Shape starts(rank), steps(rank), window(rank), expected;
    for (std::size_t d = 0; d < rank; ++d) {
        const std::int64_t dim = x.shape()[d];
        if (stride[d] < 1) context.fail("stride " + std::to_string(stride[d]) + " on axis " + std::to_string(d));
        std::int64_t b = beginMask[d] ? 0 : (begin[d] < 0 ? begin[d] + dim : begin[d]);
        std::int64_t e = squeezeMask[d] ? b + 1 : endMask[d] ? dim : (end[d] < 0 ? end[d] + dim : end[d]);
        if (b < 0 || e > dim || b > e) {
            context.fail("window " + std::to_string(begin[d]) + "..<" + std::to_string(end[d]) + " lies outside axis " +
                         std::to_string(d) + " of " + kernels::dimsText(x.shape()));
        }
        starts[d] = b;
        steps[d] = stride[d];
        window[d] = (e - b + stride[d] - 1) / stride[d];
        if (!squeezeMask[d]) expected.push_back(window[d]);
    }
    if (given.shape() != expected && !(given.count() == kernels::elementCount(window) && given.count() == 1)) {
        context.fail("update " + kernels::dimsText(given.shape()) + " does not fill the window " +
                     kernels::dimsText(expected));
    }
    const Tensor update = given.kind() == x.kind() ? given : given.cast(x.dtype());

    const std::size_t size = elementBytes(context, x);
    // A cache nobody else holds takes the window where it lies; otherwise the result is a copy
    // of x with the window replaced, and x stays as it was for its other readers.
    Tensor out = context.writableInput("x");
    if (!out || storageKind(context.outputType(0).dtype) != x.kind()) {
        out = outputLike(context, 0, x.shape(), x, false);  // every element is copied from x below
        std::memcpy(writableBytes(out), x.rawData(), static_cast<std::size_t>(x.count()) * size);
    }
    auto* target = static_cast<char*>(writableBytes(out));

    Shape xStrides(rank, 1);
    for (std::size_t d = rank; d-- > 1;) xStrides[d - 1] = xStrides[d] * x.shape()[d];
    const auto* source = static_cast<const char*>(update.rawData());
    Shape index(rank, 0);
    for (std::int64_t n = 0; n < update.count(); ++n) {
        std::int64_t offset = 0;
        for (std::size_t d = 0; d < rank; ++d) offset += (starts[d] + index[d] * steps[d]) * xStrides[d];
        std::memcpy(target + static_cast<std::size_t>(offset) * size, source + static_cast<std::size_t>(n) * size, size);
        for (std::size_t d = rank; d-- > 0;) {
            if (++index[d] < window[d]) break;
            index[d] = 0;
        }
    }
    context.setOutput(0, std::move(out));
}

}  // namespace

void registerCacheOperations(OperationRegistry& registry) {
    registry.add("shape", runShape);
    registry.add("slice_update", runSliceUpdate);
}

}  // namespace ml::mil::ops
