/*
 * Rearranges tensor elements without computing on them, always writing a dense row-major output.
 * transpose, stridedSlice and tile describe the output as strides over the input and share
 * stridedCopy; concat and gather copy whole blocks; pad maps coordinates axis by axis. All but
 * pad, which takes floats, move raw bytes by element size. The output shape is worked out or
 * checked in the same call that writes, so the caller must have sized the buffer beforehand. Bad
 * arguments throw KernelError before anything is written, except in gather, which checks each
 * index as it reaches it.
 */
#include "Platform/ML/MIL/Kernels/DataMovement.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "Platform/ML/MIL/BufferCache.hpp"

namespace ml::mil::kernels {

namespace {

// Walks the output in row-major order with an input offset computed from per-axis input
// strides, copying runs along the innermost axis when it is contiguous in the input too.
void stridedCopy(const std::uint8_t* x, const Dims& outDims, const Dims& inStrides, std::int64_t startOffset,
                 std::uint8_t* out, std::size_t es) {
    const std::int64_t n = elementCount(outDims);
    // Also keeps the division by the innermost extent below from dividing by zero.
    if (n == 0) return;
    // A scalar has no innermost axis to take, so its one element is copied here.
    if (outDims.empty()) {
        std::memcpy(out, x + startOffset * static_cast<std::int64_t>(es), es);
        return;
    }
    const std::size_t rank = outDims.size();
    const std::int64_t inner = outDims.back();
    const std::int64_t innerStride = inStrides.back();
    const std::int64_t outer = n / inner;
    Dims index(rank, 0);
    std::int64_t offset = startOffset;
    const auto ses = static_cast<std::int64_t>(es);
    for (std::int64_t o = 0; o < outer; ++o) {
        std::uint8_t* dst = out + o * inner * ses;
        // The whole run is adjacent in the input, so one memcpy replaces the element loop.
        if (innerStride == 1) {
            std::memcpy(dst, x + offset * ses, static_cast<std::size_t>(inner) * es);
        } else if (es == 4) {
            // Four-byte elements move as plain words, bit for bit whatever their type; x and out
            // must be aligned for that.
            const auto* src = reinterpret_cast<const std::uint32_t*>(x) + offset;
            auto* d = reinterpret_cast<std::uint32_t*>(dst);
            for (std::int64_t i = 0; i < inner; ++i) d[i] = src[i * innerStride];
        } else {
            for (std::int64_t i = 0; i < inner; ++i) std::memcpy(dst + i * ses, x + (offset + i * innerStride) * ses, es);
        }
        // Steps the outer axes like an odometer, starting at the second to last, and keeps offset
        // in step without recomputing it. With outDims [2, 3, 4] and strides [12, 4, 1], going
        // past index 2 of the middle axis makes offset 12, the wrap takes off 4 * 3, and the first
        // axis adds 12.
        for (std::size_t d = rank - 1; d-- > 0;) {
            ++index[d];
            offset += inStrides[d];
            if (index[d] < outDims[d]) break;
            offset -= inStrides[d] * outDims[d];
            index[d] = 0;
        }
    }
}

}  // namespace

Dims transpose(const void* x, const Dims& dims, const std::vector<std::size_t>& perm, void* out,
               std::size_t elementSize) {
    if (perm.size() != dims.size()) throw KernelError("transpose needs one permutation entry per axis");
    std::vector<bool> seen(dims.size(), false);
    for (auto p : perm) {
        // With the length already checked, entries in range and without repeats mean that every
        // axis occurs exactly once.
        if (p >= dims.size() || seen[p]) throw KernelError("transpose permutation is not a permutation of the axes");
        seen[p] = true;
    }
    const Dims inStrides = contiguousStrides(dims);
    Dims outDims(dims.size()), strides(dims.size());
    for (std::size_t k = 0; k < perm.size(); ++k) {
        // Output axis k is input axis perm[k] and keeps that axis's stride. Dims [2, 3, 4] with
        // perm [2, 0, 1] have input strides [12, 4, 1], giving outDims [4, 2, 3] read with strides
        // [1, 12, 4].
        outDims[k] = dims[perm[k]];
        strides[k] = inStrides[perm[k]];
    }
    stridedCopy(static_cast<const std::uint8_t*>(x), outDims, strides, 0, static_cast<std::uint8_t*>(out), elementSize);
    return outDims;
}

Dims concat(const std::vector<const void*>& inputs, const std::vector<Dims>& dims, std::size_t axis, bool interleave,
            void* out, std::size_t elementSize) {
    if (inputs.empty() || inputs.size() != dims.size()) throw KernelError("concat needs at least one input");
    const Dims& first = dims.front();
    if (axis >= first.size()) throw KernelError("concat axis out of range");
    Dims outDims = first;
    // The axis starts at 0 and gathers each input's extent: [2, 3] and [2, 5] along axis 1 give
    // [2, 8].
    outDims[axis] = 0;
    for (const Dims& d : dims) {
        if (d.size() != first.size()) throw KernelError("concat inputs differ in rank");
        for (std::size_t i = 0; i < d.size(); ++i)
            if (i != axis && d[i] != first[i])
                throw KernelError("concat inputs " + dimsText(first) + " and " + dimsText(d) + " differ off the axis");
        // Interleaving takes slices in turn, so no input may run out before the others.
        if (interleave && d != first) throw KernelError("interleaved concat needs inputs of one shape");
        outDims[axis] += d[axis];
    }
    const AxisSplit s = splitAt(outDims, axis);
    auto* dst = static_cast<std::uint8_t*>(out);
    if (interleave) {
        // Output slice j along the axis comes from input j % count, its slice j / count.
        const std::int64_t count = static_cast<std::int64_t>(inputs.size());
        const std::size_t row = static_cast<std::size_t>(s.inner) * elementSize;
        for (std::int64_t o = 0; o < s.outer; ++o)
            for (std::int64_t j = 0; j < s.extent; ++j) {
                const auto* src = static_cast<const std::uint8_t*>(inputs[static_cast<std::size_t>(j % count)]);
                const std::int64_t inExtent = first[axis];
                // With two inputs of extent 3, j runs from 0 to 5, and j = 3 reads slice 1 of
                // input 1. One inExtent serves all inputs because their shapes are equal.
                std::memcpy(dst, src + ((o * inExtent + j / count) * s.inner) * static_cast<std::int64_t>(elementSize), row);
                dst += row;
            }
        return outDims;
    }
    // For each position before the axis, every input contributes one block, and its own block size
    // is also its step. For 4-byte [2, 3] and [2, 5] on axis 1 the blocks are 12 and 20 bytes, so
    // the second input's row 1 starts at byte 20. An input with extent 0 adds nothing.
    for (std::int64_t o = 0; o < s.outer; ++o)
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            const std::size_t block = static_cast<std::size_t>(dims[k][axis] * s.inner) * elementSize;
            std::memcpy(dst, static_cast<const std::uint8_t*>(inputs[k]) + static_cast<std::size_t>(o) * block, block);
            dst += block;
        }
    return outDims;
}

void stridedSlice(const void* x, const Dims& dims, const Dims& begin, const Dims& stride, const Dims& outDims,
                  void* out, std::size_t elementSize) {
    const std::size_t rank = dims.size();
    // outDims comes from the caller and is not derived here; only its rank and the range it reads
    // are checked.
    if (begin.size() != rank || stride.size() != rank || outDims.size() != rank)
        throw KernelError("slice needs one begin, stride and size per axis");
    const Dims inStrides = contiguousStrides(dims);
    Dims strides(rank);
    std::int64_t start = 0;
    for (std::size_t d = 0; d < rank; ++d) {
        // Positions move in one direction, so checking the first and last covers those between,
        // for negative strides too: begin 4, stride -2 and size 3 on an axis of 5 read 4, 2, 0. An
        // axis of size 0 is not checked, as stridedCopy then reads nothing.
        if (outDims[d] > 0) {
            const std::int64_t last = begin[d] + (outDims[d] - 1) * stride[d];
            if (begin[d] < 0 || begin[d] >= dims[d] || last < 0 || last >= dims[d])
                throw KernelError("slice reads outside axis " + std::to_string(d) + " of " + dimsText(dims));
        }
        // start is the element offset of the first element read; a negative stride simply makes
        // the axis step backwards from there.
        start += begin[d] * inStrides[d];
        strides[d] = stride[d] * inStrides[d];
    }
    stridedCopy(static_cast<const std::uint8_t*>(x), outDims, strides, start, static_cast<std::uint8_t*>(out), elementSize);
}

Dims gather(const void* x, const Dims& dims, const std::int32_t* indices, const Dims& indicesDims, std::size_t axis,
            std::size_t batchDims, void* out, std::size_t elementSize) {
    if (axis >= dims.size()) throw KernelError("gather axis out of range");
    // Batch axes must lie before the gathered axis and exist in both shapes, so the comparison
    // below stays within both.
    if (batchDims > axis || batchDims > indicesDims.size()) throw KernelError("gather batch_dims out of range");
    for (std::size_t b = 0; b < batchDims; ++b)
        if (dims[b] != indicesDims[b]) throw KernelError("gather batch axes of x and indices differ");
    // The gathered axis is replaced by the index axes left after the batch axes. Dims [2, 5, 4]
    // with indices [2, 3], axis 1 and one batch axis give [2, 3, 4].
    Dims outDims(dims.begin(), dims.begin() + static_cast<std::ptrdiff_t>(axis));
    outDims.insert(outDims.end(), indicesDims.begin() + static_cast<std::ptrdiff_t>(batchDims), indicesDims.end());
    outDims.insert(outDims.end(), dims.begin() + static_cast<std::ptrdiff_t>(axis) + 1, dims.end());

    std::int64_t batch = 1;
    for (std::size_t b = 0; b < batchDims; ++b) batch *= dims[b];
    std::int64_t between = 1;  // x axes after the batch axes and before `axis`
    for (std::size_t d = batchDims; d < axis; ++d) between *= dims[d];
    std::int64_t inner = 1;
    for (std::size_t d = axis + 1; d < dims.size(); ++d) inner *= dims[d];
    std::int64_t perBatch = 1;  // indices per batch entry
    for (std::size_t d = batchDims; d < indicesDims.size(); ++d) perBatch *= indicesDims[d];
    const std::int64_t extent = dims[axis];
    const std::size_t row = static_cast<std::size_t>(inner) * elementSize;
    const auto* src = static_cast<const std::uint8_t*>(x);
    auto* dst = static_cast<std::uint8_t*>(out);
    // Each batch entry has its own list of perBatch indices, applied again for every position m
    // between the batch axes and the gathered axis.
    for (std::int64_t b = 0; b < batch; ++b)
        for (std::int64_t m = 0; m < between; ++m)
            for (std::int64_t k = 0; k < perBatch; ++k) {
                std::int64_t index = indices[b * perBatch + k];
                // Negative indices count from the end, so -1 on an axis of 5 becomes 4; one still
                // negative after this is out of range. The message shows the index as it was
                // given.
                if (index < 0) index += extent;
                if (index < 0 || index >= extent)
                    throw KernelError("gather index " + std::to_string(indices[b * perBatch + k]) +
                                      " is out of range for an axis of " + std::to_string(extent));
                // With batch 1, between 1, extent 5, inner 4 and index 4, the row starts at
                // element (1 * 5 + 4) * 4 = 36.
                std::memcpy(dst, src + static_cast<std::size_t>(((b * between + m) * extent + index) * inner) * elementSize, row);
                dst += row;
            }
    return outDims;
}

Dims pad(const float* x, const Dims& dims, const Dims& pads, PadMode mode, float constant, float* out) {
    const std::size_t rank = dims.size();
    if (pads.size() != 2 * rank) throw KernelError("pad needs a before and after amount per axis");
    Dims outDims(rank);
    for (std::size_t d = 0; d < rank; ++d) {
        if (pads[2 * d] < 0 || pads[2 * d + 1] < 0) throw KernelError("negative padding");
        // Mirroring leaves out the edge element, so an axis of 4 has only 3 values to offer each
        // side. An empty axis passes as long as it gets no padding.
        if (mode == PadMode::reflect && (pads[2 * d] >= dims[d] || pads[2 * d + 1] >= dims[d]) && (pads[2 * d] || pads[2 * d + 1]))
            throw KernelError("reflect padding must be smaller than the axis it pads");
        // An empty axis has no edge element to repeat.
        if (mode == PadMode::replicate && dims[d] == 0 && (pads[2 * d] || pads[2 * d + 1]))
            throw KernelError("replicate padding of an empty axis");
        outDims[d] = dims[d] + pads[2 * d] + pads[2 * d + 1];
    }
    const std::int64_t n = elementCount(outDims);
    // Returning here also keeps n / inner below from dividing by zero.
    if (n == 0) return outDims;
    if (rank == 0) {
        out[0] = x[0];
        return outDims;
    }
    const Dims inStrides = contiguousStrides(dims);
    // Maps an output coordinate along one axis to an input coordinate, or -1 for the constant.
    auto source = [&](std::size_t d, std::int64_t j) -> std::int64_t {
        std::int64_t i = j - pads[2 * d];
        const std::int64_t size = dims[d];
        if (i >= 0 && i < size) return i;
        switch (mode) {
        case PadMode::constant: return -1;
        case PadMode::replicate: return i < 0 ? 0 : size - 1;
        // Mirrors around the edge without repeating it: on an axis of 4, i = -1 reads 1 and i = 4
        // reads 2 * 3 - 4 = 2. One mirroring is enough because of the limit checked above.
        case PadMode::reflect: return i < 0 ? -i : 2 * (size - 1) - i;
        }
        return -1;
    };
    const std::int64_t inner = outDims.back();
    // The innermost mapping is the same for every output row, so it is worked out once.
    ScratchBuffer<std::int64_t> innerMap(static_cast<std::size_t>(inner));
    for (std::int64_t j = 0; j < inner; ++j) innerMap.data()[j] = source(rank - 1, j);
    Dims index(rank, 0);
    for (std::int64_t o = 0; o < n / inner; ++o) {
        float* dst = out + o * inner;
        std::int64_t offset = 0;
        bool inside = true;
        for (std::size_t d = 0; d + 1 < rank; ++d) {
            const std::int64_t i = source(d, index[d]);
            // One outer coordinate in constant padding makes the whole row constant; offset is
            // then incomplete and goes unused.
            if (i < 0) inside = false;
            else offset += i * inStrides[d];
        }
        if (!inside) {
            std::fill(dst, dst + inner, constant);
        } else {
            const float* src = x + offset;
            for (std::int64_t j = 0; j < inner; ++j) {
                const std::int64_t i = innerMap.data()[j];
                // Even in a row that lies inside, the innermost axis can have constant cells at
                // both ends, marked -1 in the map.
                dst[j] = i < 0 ? constant : src[i];
            }
        }
        // Only the indices advance here; unlike in stridedCopy, offset is rebuilt per row, as
        // padded coordinates do not map to fixed input steps.
        for (std::size_t d = rank - 1; d-- > 0;) {
            if (++index[d] < outDims[d]) break;
            index[d] = 0;
        }
    }
    return outDims;
}

Dims tile(const void* x, const Dims& dims, const Dims& reps, void* out, std::size_t elementSize) {
    if (reps.size() != dims.size()) throw KernelError("tile needs one repetition count per axis");
    const std::size_t rank = dims.size();
    Dims outDims(rank);
    for (std::size_t d = 0; d < rank; ++d) {
        if (reps[d] < 0) throw KernelError("negative tile repetition");
        outDims[d] = dims[d] * reps[d];
    }
    // A zero extent or a zero repetition leaves nothing to write, but the shape is still returned.
    if (elementCount(outDims) == 0) return outDims;
    // View the output as [reps0, dims0, reps1, dims1, ...] and read x with stride 0 on the
    // repetition axes.
    Dims viewDims, viewStrides;
    const Dims inStrides = contiguousStrides(dims);
    // For x [2, 3] with reps [2, 1] the view is [2, 2, 1, 3] with strides [0, 3, 0, 1]. Stride 0
    // rereads the same data for each repetition, and the last axis stays contiguous, so
    // stridedCopy moves whole rows of x.
    for (std::size_t d = 0; d < rank; ++d) {
        viewDims.push_back(reps[d]);
        viewStrides.push_back(0);
        viewDims.push_back(dims[d]);
        viewStrides.push_back(inStrides[d]);
    }
    if (rank == 0) {
        std::memcpy(out, x, elementSize);
        return outDims;
    }
    // Walking the view in row-major order fills the output in order too, since each repetition
    // axis and the axis after it together make up one output axis.
    stridedCopy(static_cast<const std::uint8_t*>(x), viewDims, viewStrides, 0, static_cast<std::uint8_t*>(out), elementSize);
    return outDims;
}

}  // namespace ml::mil::kernels
