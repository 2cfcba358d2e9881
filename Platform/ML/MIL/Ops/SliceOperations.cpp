// Windows of a tensor: slice_by_size, slice_by_index, slice_update (writing a window, in place
// when no one else holds the tensor, as a stateful decoder's key/value cache needs) and
// sliding_windows.

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "Platform/ML/MIL/Kernels/DataMovement.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

using kernels::Dims;
using kernels::elementCount;

void runSliceBySize(OperationContext& context) {
    const Tensor& x = context.input("x");
    const auto begin = context.integers("begin");
    const auto size = context.integers("size");
    if (begin.size() != x.rank() || size.size() != x.rank()) context.fail("begin and size need one entry per axis");
    Dims starts(x.rank()), strides(x.rank(), 1);
    Shape shape(x.rank());
    for (std::size_t d = 0; d < x.rank(); ++d) {
        const std::int64_t dim = x.shape()[d];
        starts[d] = begin[d] < 0 ? begin[d] + dim : begin[d];
        // Compared without adding: a program's begin and size may be near the int64 limits.
        const bool inside = starts[d] >= 0 && starts[d] <= dim;
        shape[d] = size[d] == -1 && inside ? dim - starts[d] : size[d];
        if (!inside || shape[d] < 0 || shape[d] > dim - starts[d])
            context.fail("slice of " + std::to_string(size[d]) + " from " + std::to_string(begin[d]) + " leaves axis " +
                         std::to_string(d) + " of " + kernels::dimsText(x.shape()));
    }
    Tensor out = outputLike(context, 0, shape, x, false);  // the slice writes every element
    runKernel(context, [&] {
        kernels::stridedSlice(x.rawData(), x.shape(), starts, strides, shape, writableBytes(out), elementBytes(context, x));
    });
    context.setOutput(0, std::move(out));
}

void runSliceByIndex(OperationContext& context) {
    const Tensor& x = context.input("x");
    const std::size_t rank = x.rank();
    const auto [begin, end, stride, beginMask, endMask, squeezeMask] = sliceArguments(context, x);
    Dims starts(rank), steps(rank);
    Shape shape(rank), kept;
    for (std::size_t d = 0; d < rank; ++d) {
        const std::int64_t dim = x.shape()[d];
        const std::int64_t step = stride[d];
        if (step == 0) context.fail("stride 0 on axis " + std::to_string(d));
        if (squeezeMask[d]) {
            std::int64_t b = begin[d] < 0 ? begin[d] + dim : begin[d];
            if (beginMask[d]) b = step > 0 ? 0 : dim - 1;
            if (b < 0 || b >= dim) context.fail("index " + std::to_string(begin[d]) + " is outside axis " + std::to_string(d));
            starts[d] = b;
            steps[d] = 1;
            shape[d] = 1;
            continue;
        }
        // numpy's slice rules: negative positions count from the end, then clamp.
        std::int64_t b = begin[d], e = end[d];
        if (b < 0) b += dim;
        if (e < 0) e += dim;
        if (step > 0) {
            b = beginMask[d] ? 0 : std::clamp<std::int64_t>(b, 0, dim);
            e = endMask[d] ? dim : std::clamp<std::int64_t>(e, 0, dim);
            // Counted without adding the step, which may be as large as int64 holds.
            shape[d] = e > b ? (e - b - 1) / step + 1 : 0;
        } else {
            b = beginMask[d] ? dim - 1 : std::clamp<std::int64_t>(b, -1, dim - 1);
            e = endMask[d] ? -1 : std::clamp<std::int64_t>(e, -1, dim - 1);
            shape[d] = b > e ? (e - b + 1) / step + 1 : 0;  // -step would overflow for int64's lowest
        }
        starts[d] = shape[d] > 0 ? b : 0;
        steps[d] = step;
        kept.push_back(shape[d]);
    }
    // A window over all of x (a cache read up to its end) is x itself: shared, not copied.
    bool whole = true;
    for (std::size_t d = 0; d < rank && whole; ++d) whole = starts[d] == 0 && steps[d] == 1 && shape[d] == x.shape()[d];
    if (whole && storageKind(context.outputType(0).dtype) == x.kind()) {
        context.setOutput(0, x.reshaped(kept));
        return;
    }
    Tensor out = outputLike(context, 0, kept, x, false);  // the slice writes every element
    runKernel(context, [&] {
        kernels::stridedSlice(x.rawData(), x.shape(), starts, steps, shape, writableBytes(out), elementBytes(context, x));
    });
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
        window[d] = e > b ? (e - b - 1) / stride[d] + 1 : 0;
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

void runSlidingWindows(OperationContext& context) {
    const Tensor& x = context.input("x");
    const std::size_t axis = axisOf(context, context.integer("axis"), x.rank());
    const std::int64_t size = context.integer("size");
    const std::int64_t stride = context.integer("stride", 1);
    const std::int64_t extent = x.shape()[axis];
    if (size < 1 || stride < 1) context.fail("size and stride must be at least 1");
    if (size > extent)
        context.fail("a window of " + std::to_string(size) + " does not fit axis " + std::to_string(axis) + " of size " +
                     std::to_string(extent));
    const std::int64_t windows = (extent - size) / stride + 1;
    Shape shape = x.shape();
    shape[axis] = size;
    shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(axis), windows);
    Tensor out = outputLike(context, 0, shape, x);
    const std::size_t bytes = elementBytes(context, x);
    const auto split = kernels::splitAt(x.shape(), axis);
    const auto* source = static_cast<const std::uint8_t*>(x.rawData());
    auto* target = static_cast<std::uint8_t*>(writableBytes(out));
    // Each window is a contiguous run of size * inner elements of one outer block.
    const std::int64_t run = size * split.inner;
    for (std::int64_t o = 0; o < split.outer; ++o)
        for (std::int64_t w = 0; w < windows; ++w) {
            const std::int64_t from = (o * extent + w * stride) * split.inner;
            const std::int64_t to = (o * windows + w) * run;
            std::copy_n(source + from * bytes, run * bytes, target + to * bytes);
        }
    context.setOutput(0, std::move(out));
}

}  // namespace

void registerSliceOperations(OperationRegistry& registry) {
    registry.add("slice_by_size", runSliceBySize);
    registry.add("slice_by_index", runSliceByIndex);
    registry.add("slice_update", runSliceUpdate);
    registry.add("sliding_windows", runSlidingWindows);
}

}  // namespace ml::mil::ops
