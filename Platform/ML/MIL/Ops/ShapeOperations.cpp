// Operations that rearrange elements: reshape, transpose, expand_dims, squeeze, concat,
// split, stack, the two slices, gather, pad, tile, and the generators range_1d and fill.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Platform/ML/MIL/Kernels/DataMovement.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

using kernels::Dims;
using kernels::elementCount;

void runReshape(OperationContext& context) {
    const Tensor& x = context.input("x");
    const std::vector<std::int64_t> requested = context.integers("shape");
    Shape shape(requested.size());
    std::int64_t known = 1;
    std::optional<std::size_t> inferred;
    for (std::size_t i = 0; i < requested.size(); ++i) {
        std::int64_t d = requested[i];
        if (d == -1) {
            if (inferred) context.fail("shape has more than one -1");
            inferred = i;
            continue;
        }
        if (d == 0 && i < x.rank()) d = x.shape()[i];  // 0 keeps the input's dimension
        if (d < 0) context.fail("shape holds a negative dimension");
        shape[i] = d;
        known *= d;
    }
    if (inferred) {
        if (known == 0 || x.count() % known != 0)
            context.fail("cannot infer the -1 of " + kernels::dimsText(requested) + " for " + std::to_string(x.count()) +
                         " elements");
        shape[*inferred] = x.count() / known;
    }
    if (elementCount(shape) != x.count())
        context.fail("cannot reshape " + kernels::dimsText(x.shape()) + " to " + kernels::dimsText(requested));
    context.setOutput(0, x.reshaped(shape));
}

void runTranspose(OperationContext& context) {
    const Tensor& x = context.input("x");
    const auto perm = axesOf(context, context.integers("perm"), x.rank());
    if (perm.size() != x.rank()) context.fail("perm needs one entry per axis");
    Shape shape(x.rank());
    for (std::size_t k = 0; k < perm.size(); ++k) shape[k] = x.shape()[perm[k]];
    Tensor out = outputLike(context, 0, shape, x);
    kernels::transpose(x.rawData(), x.shape(), perm, writableBytes(out), elementBytes(context, x));
    context.setOutput(0, std::move(out));
}

void runExpandDims(OperationContext& context) {
    const Tensor& x = context.input("x");
    const auto requested = context.integers("axes");
    const std::size_t rank = x.rank() + requested.size();
    auto axes = axesOf(context, requested, rank);
    std::sort(axes.begin(), axes.end());
    Shape shape;
    std::size_t source = 0;
    for (std::size_t d = 0; d < rank; ++d) {
        if (std::binary_search(axes.begin(), axes.end(), d)) shape.push_back(1);
        else shape.push_back(x.shape()[source++]);
    }
    context.setOutput(0, x.reshaped(shape));
}

void runSqueeze(OperationContext& context) {
    const Tensor& x = context.input("x");
    Shape shape;
    if (context.has("axes")) {
        const auto axes = axesOf(context, context.integers("axes"), x.rank());
        for (std::size_t d = 0; d < x.rank(); ++d) {
            const bool squeezed = std::find(axes.begin(), axes.end(), d) != axes.end();
            if (squeezed && x.shape()[d] != 1)
                context.fail("axis " + std::to_string(d) + " of " + kernels::dimsText(x.shape()) + " is not of size 1");
            if (!squeezed) shape.push_back(x.shape()[d]);
        }
    } else {
        for (auto d : x.shape())
            if (d != 1) shape.push_back(d);
    }
    context.setOutput(0, x.reshaped(shape));
}

void concatInto(OperationContext& context, std::span<const Tensor> values, const std::vector<Shape>& shapes,
                std::size_t axis, bool interleave) {
    std::vector<const void*> pointers;
    for (const Tensor& v : values) {
        if (v.kind() != values.front().kind()) context.fail("values hold different element types");
        pointers.push_back(v.rawData());
    }
    Shape shape = shapes.front();
    shape[axis] = 0;
    for (const Shape& s : shapes) shape[axis] += s[axis];
    Tensor out = outputLike(context, 0, shape, values.front());
    runKernel(context, [&] {
        kernels::concat(pointers, shapes, axis, interleave, writableBytes(out), elementBytes(context, values.front()));
    });
    context.setOutput(0, std::move(out));
}

void runConcat(OperationContext& context) {
    const auto values = context.tuple("values");
    if (values.empty()) context.fail("values is empty");
    const std::size_t axis = axisOf(context, context.integer("axis"), values.front().rank());
    std::vector<Shape> shapes;
    for (const Tensor& v : values) shapes.push_back(v.shape());
    concatInto(context, values, shapes, axis, context.boolean("interleave", false));
}

void runStack(OperationContext& context) {
    const auto values = context.tuple("values");
    if (values.empty()) context.fail("values is empty");
    const std::size_t axis = axisOf(context, context.integer("axis"), values.front().rank() + 1);
    std::vector<Shape> shapes;
    for (const Tensor& v : values) {
        if (v.shape() != values.front().shape()) context.fail("values differ in shape");
        Shape s = v.shape();
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(axis), 1);
        shapes.push_back(s);
    }
    concatInto(context, values, shapes, axis, false);
}

// Copies the part [begin, begin + size) of x along `axis`.
Tensor sliceAlong(OperationContext& context, std::size_t index, const Tensor& x, std::size_t axis, std::int64_t begin,
                  std::int64_t size) {
    Shape shape = x.shape();
    shape[axis] = size;
    Dims starts(x.rank(), 0), strides(x.rank(), 1);
    starts[axis] = begin;
    Tensor out = outputLike(context, index, shape, x, false);  // the slice writes every element
    runKernel(context, [&] {
        kernels::stridedSlice(x.rawData(), x.shape(), starts, strides, shape, writableBytes(out), elementBytes(context, x));
    });
    return out;
}

void runSplit(OperationContext& context) {
    const Tensor& x = context.input("x");
    const std::size_t axis = axisOf(context, context.integer("axis"), x.rank());
    const std::int64_t extent = x.shape()[axis];
    std::vector<std::int64_t> sizes;
    if (context.has("split_sizes")) {
        sizes = context.integers("split_sizes");
    } else {
        const std::int64_t count = context.integer("num_splits", static_cast<std::int64_t>(context.outputCount()));
        if (count <= 0) context.fail("num_splits must be positive");
        // Parts of the rounded-up equal size, the last one taking what is left.
        const std::int64_t part = (extent + count - 1) / count;
        for (std::int64_t i = 0; i < count; ++i) sizes.push_back(std::max<std::int64_t>(0, std::min(part, extent - i * part)));
    }
    std::int64_t total = 0;
    for (auto s : sizes) {
        if (s < 0) context.fail("negative split size");
        total += s;
    }
    if (total != extent) context.fail("split sizes add up to " + std::to_string(total) + ", the axis has " + std::to_string(extent));
    if (sizes.size() != context.outputCount())
        context.fail(std::to_string(sizes.size()) + " parts but " + std::to_string(context.outputCount()) + " results");
    std::int64_t begin = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        context.setOutput(i, sliceAlong(context, i, x, axis, begin, sizes[i]));
        begin += sizes[i];
    }
}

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
        shape[d] = size[d] == -1 ? dim - starts[d] : size[d];
        if (starts[d] < 0 || shape[d] < 0 || starts[d] + shape[d] > dim)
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
            shape[d] = e > b ? (e - b + step - 1) / step : 0;
        } else {
            b = beginMask[d] ? dim - 1 : std::clamp<std::int64_t>(b, -1, dim - 1);
            e = endMask[d] ? -1 : std::clamp<std::int64_t>(e, -1, dim - 1);
            shape[d] = b > e ? (b - e - step - 1) / -step : 0;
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

void runGather(OperationContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& indices = context.input("indices");
    const std::size_t axis = axisOf(context, context.integer("axis", 0), x.rank());
    std::int64_t batchDims = context.integer("batch_dims", 0);
    if (batchDims < 0) batchDims += static_cast<std::int64_t>(indices.rank());
    if (batchDims < 0) context.fail("batch_dims out of range");
    Shape shape(x.shape().begin(), x.shape().begin() + static_cast<std::ptrdiff_t>(axis));
    if (static_cast<std::size_t>(batchDims) > indices.rank()) context.fail("batch_dims exceeds the rank of indices");
    shape.insert(shape.end(), indices.shape().begin() + batchDims, indices.shape().end());
    shape.insert(shape.end(), x.shape().begin() + static_cast<std::ptrdiff_t>(axis) + 1, x.shape().end());
    const auto index = int32Values(indices);
    Tensor out = outputLike(context, 0, shape, x);
    runKernel(context, [&] {
        kernels::gather(x.rawData(), x.shape(), index.data(), indices.shape(), axis, static_cast<std::size_t>(batchDims),
                        writableBytes(out), elementBytes(context, x));
    });
    context.setOutput(0, std::move(out));
}

void runPad(OperationContext& context) {
    const Tensor& x = context.input("x");
    const auto amounts = context.integers("pad");
    const std::string mode = context.string("mode", "constant");
    const auto constant = static_cast<float>(context.number("constant_val", 0.0));
    if (amounts.size() % 2 != 0 || amounts.size() / 2 > x.rank())
        context.fail("pad needs a before and after amount for at most every axis");
    // The amounts cover the last axes; the leading ones are not padded.
    Dims pads(2 * x.rank() - amounts.size(), 0);
    pads.insert(pads.end(), amounts.begin(), amounts.end());
    kernels::PadMode padMode = kernels::PadMode::constant;
    if (mode == "reflect") padMode = kernels::PadMode::reflect;
    else if (mode == "replicate") padMode = kernels::PadMode::replicate;
    else if (mode != "constant") context.fail("unknown mode \"" + mode + "\"");
    Shape shape = x.shape();
    for (std::size_t d = 0; d < x.rank(); ++d) shape[d] += pads[2 * d] + pads[2 * d + 1];
    Tensor out = context.makeUninitializedOutput(0, shape);  // padding or a value in every element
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
    for (std::size_t d = 0; d < shape.size(); ++d) shape[d] *= reps[d];
    Tensor out = outputLike(context, 0, shape, x);
    runKernel(context, [&] { kernels::tile(x.rawData(), x.shape(), reps, writableBytes(out), elementBytes(context, x)); });
    context.setOutput(0, std::move(out));
}

void runRange(OperationContext& context) {
    const double start = context.number("start"), end = context.number("end"), step = context.number("step");
    if (step == 0) context.fail("step is 0");
    const double span = std::ceil((end - start) / step);
    const auto count = static_cast<std::int64_t>(std::max(0.0, span));
    Tensor out = context.makeOutput(0, {count});
    if (out.kind() == StorageKind::float32) {
        for (std::int64_t i = 0; i < count; ++i) out.floats()[i] = static_cast<float>(start + static_cast<double>(i) * step);
    } else {
        std::vector<std::int32_t> values(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i)
            values[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(start + static_cast<double>(i) * step);
        storeIntegers(out, values.data());
    }
    context.setOutput(0, std::move(out));
}

void runFill(OperationContext& context) {
    const auto dims = context.integers("shape");
    for (auto d : dims)
        if (d < 0) context.fail("shape holds a negative dimension");
    const double value = context.number("value", 0.0);
    Tensor out = context.makeOutput(0, dims);
    if (out.kind() == StorageKind::float32) {
        std::fill(out.floats(), out.floats() + out.count(), static_cast<float>(value));
    } else {
        std::vector<std::int32_t> values(static_cast<std::size_t>(out.count()), static_cast<std::int32_t>(value));
        storeIntegers(out, values.data());
    }
    context.setOutput(0, std::move(out));
}

}  // namespace

void registerShapeOperations(OperationRegistry& registry) {
    registry.add("reshape", runReshape);
    registry.add("transpose", runTranspose);
    registry.add("expand_dims", runExpandDims);
    registry.add("squeeze", runSqueeze);
    registry.add("concat", runConcat);
    registry.add("stack", runStack);
    registry.add("split", runSplit);
    registry.add("slice_by_size", runSliceBySize);
    registry.add("slice_by_index", runSliceByIndex);
    registry.add("gather", runGather);
    registry.add("pad", runPad);
    registry.add("tile", runTile);
    registry.add("range_1d", runRange);
    registry.add("fill", runFill);
}

}  // namespace ml::mil::ops
