// Operations that change a tensor's shape without moving values (reshape, expand_dims, squeeze),
// transpose, flatten2d, reshape_like, identity, and shape, the runtime shape of a tensor.

#include <algorithm>
#include <cstring>

#include "Platform/ML/MIL/Kernels/DataMovement.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

using kernels::Dims;
using kernels::elementCount;

// Resolves the requested shape in two passes: zeros and plain sizes first, multiplying up their
// product, then the single -1 from what is left of the element count.
void runReshape(OperationContext& context) {
    const Tensor& x = context.input("x");
    const std::vector<std::int64_t> requested = context.integers("shape");
    // A 0 copies a dimension of x. Up to iOS16 the one at the same position, counted from the
    // left; from iOS17 on, counted from the right (shape[i] takes x's dimension rank(x) -
    // len(shape) + i), 1 where that lies before x's first axis.
    const bool fromRight = context.opsetVersion() >= 17;
    // For x [2,3,4] and shape [0,-1], counting from the left takes 2 and infers 12; counting from
    // the right takes 3, as 3 - 2 + 0 = 1, and infers 8.
    auto zeroDimension = [&](std::size_t i) -> std::int64_t {
        // A 0 past x's last axis stays 0, which the checks below accept only for an empty x
        // without a -1.
        if (!fromRight) return i < x.rank() ? x.shape()[i] : 0;
        // Signed arithmetic, because the position goes below 0 when the new shape is longer than
        // x's rank.
        const auto at = static_cast<std::int64_t>(x.rank()) - static_cast<std::int64_t>(requested.size()) +
                        static_cast<std::int64_t>(i);
        return at < 0 ? 1 : x.shape()[static_cast<std::size_t>(at)];
    };
    Shape shape(requested.size());
    std::int64_t known = 1;
    std::optional<std::size_t> inferred;
    for (std::size_t i = 0; i < requested.size(); ++i) {
        std::int64_t d = requested[i];
        // The -1 is left out of known and only its place is remembered; a second one would leave
        // the sizes ambiguous.
        if (d == -1) {
            if (inferred) context.fail("shape has more than one -1");
            inferred = i;
            continue;
        }
        if (d == 0) d = zeroDimension(i);
        if (d < 0) context.fail("shape holds a negative dimension");
        shape[i] = d;
        known *= d;
    }
    if (inferred) {
        // A product of 0 would divide by zero and leave the -1 undetermined. Otherwise it must
        // divide the count: 24 elements fit [6,-1] as 6 by 4, but not [5,-1].
        if (known == 0 || x.count() % known != 0)
            context.fail("cannot infer the -1 of " + kernels::dimsText(requested) + " for " + std::to_string(x.count()) +
                         " elements");
        shape[*inferred] = x.count() / known;
    }
    // Catches shapes without a -1, whose product has not yet been compared with x.
    if (elementCount(shape) != x.count())
        context.fail("cannot reshape " + kernels::dimsText(x.shape()) + " to " + kernels::dimsText(requested));
    context.setOutput(0, x.reshaped(shape));
}

// Output axis k takes the size of input axis perm[k], so x [2,3,4] with perm [2,0,1] gives
// [4,2,3]. Unlike the reshaping operations here, this one moves elements.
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
    // The axes name positions in the result, not in x, so they are resolved against the larger
    // rank. For x [3,4] and axes [0,2] the rank is 4 and the result [1,3,1,4].
    const std::size_t rank = x.rank() + requested.size();
    auto axes = axesOf(context, requested, rank);
    // binary_search below needs them sorted; the program may list them in any order.
    std::sort(axes.begin(), axes.end());
    Shape shape;
    std::size_t source = 0;
    for (std::size_t d = 0; d < rank; ++d) {
        // source moves on only where no axis is inserted, which keeps x's dimensions in their
        // order.
        if (std::binary_search(axes.begin(), axes.end(), d)) shape.push_back(1);
        else shape.push_back(x.shape()[source++]);
    }
    context.setOutput(0, x.reshaped(shape));
}

// With axes given, exactly those are dropped; without them, every dimension of size 1 goes, so
// [1,3,1] becomes [3] and [1,1] becomes a scalar shape.
void runSqueeze(OperationContext& context) {
    const Tensor& x = context.input("x");
    Shape shape;
    if (context.has("axes")) {
        const auto axes = axesOf(context, context.integers("axes"), x.rank());
        for (std::size_t d = 0; d < x.rank(); ++d) {
            const bool squeezed = std::find(axes.begin(), axes.end(), d) != axes.end();
            // Dropping a larger axis would change the element count.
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

void runShape(OperationContext& context) {
    const Tensor& x = context.input("x");
    std::vector<std::int32_t> dims;
    for (std::int64_t d : x.shape()) dims.push_back(static_cast<std::int32_t>(d));
    // The result has one axis, with one entry per axis of x: a [2,3] input gives the two values 2
    // and 3.
    Tensor out = context.makeOutput(0, {static_cast<std::int64_t>(dims.size())});
    storeIntegers(out, dims.data());
    context.setOutput(0, std::move(out));
}

// The value itself: the executor keeps it as the result (a model output, a loop's result).
void runIdentity(OperationContext& context) { context.setOutput(0, context.input("x")); }

// [d0 * ... * d(axis-1), d(axis) * ... * d(rank-1)]; a negative axis counts from the end.
void runFlatten2d(OperationContext& context) {
    const Tensor& x = context.input("x");
    std::int64_t axis = context.integer("axis", 1);
    const auto rank = static_cast<std::int64_t>(x.rank());
    // The value rank itself is allowed and puts every dimension in outer, leaving inner at 1; axis
    // 0 does the opposite.
    if (axis < -rank || axis > rank) context.fail("axis " + std::to_string(axis) + " is outside -rank..rank");
    if (axis < 0) axis += rank;
    std::int64_t outer = 1, inner = 1;
    // For x [2,3,4], axis 1 gives [2,12] and axis -1, turned into 2, gives [6,4].
    for (std::int64_t d = 0; d < rank; ++d) (d < axis ? outer : inner) *= x.shape()[static_cast<std::size_t>(d)];
    context.setOutput(0, x.reshaped({outer, inner}));
}

// The shape is made of pieces of other tensors' shapes: ref_tensors[i].shape[begins[i]:ends[i]]
// (to the end when end_masks[i]), joined in order.
void runReshapeLike(OperationContext& context) {
    const Tensor& x = context.input("x");
    const auto refs = context.tuple("ref_tensors");
    const auto begins = context.tuple("begins");
    const auto ends = context.tuple("ends");
    const auto masks = context.tuple("end_masks");
    // The loop indexes all four tuples with one i.
    if (begins.size() != refs.size() || ends.size() != refs.size() || masks.size() != refs.size())
        context.fail("ref_tensors, begins, ends and end_masks need one entry each");
    Shape shape;
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const auto rank = static_cast<std::int64_t>(refs[i].rank());
        // A set end mask replaces the end with the rank, whatever ends holds.
        std::int64_t begin = begins[i].integer(0), end = masks[i].boolean(0) ? rank : ends[i].integer(0);
        if (begin < 0) begin += rank;
        if (end < 0) end += rank;
        // Checked after negatives are shifted by the rank, so the iterators below stay in bounds.
        // For a ref of [2,3,4], begin 1 and end -1 add just [3]; equal ends are allowed and add
        // nothing.
        if (begin < 0 || end > rank || begin > end)
            context.fail("begin and end of ref_tensors entry " + std::to_string(i) + " lie outside its rank " + std::to_string(rank));
        shape.insert(shape.end(), refs[i].shape().begin() + begin, refs[i].shape().begin() + end);
    }
    // The joined pieces come from other tensors, so nothing before this ties their product to x.
    if (elementCount(shape) != x.count())
        context.fail("cannot reshape " + kernels::dimsText(x.shape()) + " to " + kernels::dimsText(shape));
    context.setOutput(0, x.reshaped(shape));
}

}  // namespace

void registerShapeOperations(OperationRegistry& registry) {
    registry.add("identity", runIdentity);
    registry.add("flatten2d", runFlatten2d);
    registry.add("reshape_like", runReshapeLike);
    registry.add("reshape", runReshape);
    registry.add("transpose", runTranspose);
    registry.add("expand_dims", runExpandDims);
    registry.add("squeeze", runSqueeze);
    registry.add("shape", runShape);
}

}  // namespace ml::mil::ops
