/*
 * Turns compressed weights into plain floats, from affine values, from values shifted and scaled
 * per block, or from palette indices with their look-up tables. The block-wise paths share
 * forEachBlock, which visits elements in row-major order and hands over each flat index with the
 * offset of its block's parameter. Block shapes must pass checkBlocks first, because the walk
 * divides by ratios taken from them. For palettes, unpackBits widens packed indices to int32,
 * lutToDenseDims gives the shape to size the output by, and lutToDense fills it. Float results go
 * into buffers supplied by the caller.
 */
#include "Platform/ML/MIL/Kernels/Dequantization.hpp"

#include <string>

namespace ml::mil::kernels {

namespace {

// Throws unless the ranks match and every block count is positive and divides its dimension. The
// rank test comes first because the loop indexes blockDims by the axes of dims, and the <= 0 test
// keeps a zero out of the modulo.
void checkBlocks(const Dims& dims, const Dims& blockDims, const char* what) {
    if (blockDims.size() != dims.size())
        throw KernelError(std::string(what) + " " + dimsText(blockDims) + " must have the rank of " + dimsText(dims));
    for (std::size_t d = 0; d < dims.size(); ++d)
        if (blockDims[d] <= 0 || dims[d] % blockDims[d] != 0)
            throw KernelError(std::string(what) + " " + dimsText(blockDims) + " does not divide " + dimsText(dims));
}

// Offset into a block-parameter array for every element of `dims`, in row-major order.
template <class Body>
void forEachBlock(const Dims& dims, const Dims& blockDims, Body body) {
    const std::size_t rank = dims.size();
    const Dims blockStrides = contiguousStrides(blockDims);
    Dims ratio(rank);
    // ratio is the number of elements one block spans on an axis. With dims [4, 6] and blockDims
    // [2, 3] the ratios are [2, 2] and the block strides [3, 1], so index [3, 4] (i = 22) gets
    // offset 3/2*3 + 4/2*1 = 5. A zero dimension gives ratio 0, but then n is 0 and nothing is
    // divided by it.
    for (std::size_t d = 0; d < rank; ++d) ratio[d] = dims[d] / blockDims[d];
    const std::int64_t n = elementCount(dims);
    Dims index(rank, 0);
    for (std::int64_t i = 0; i < n; ++i) {
        std::int64_t offset = 0;
        for (std::size_t d = 0; d < rank; ++d) offset += index[d] / ratio[d] * blockStrides[d];
        body(i, offset);
        for (std::size_t d = rank; d-- > 0;) {
            if (++index[d] < dims[d]) break;
            index[d] = 0;
        }
    }
}

Dims leadingDims(const Dims& dims, std::size_t count) {
    Dims leading;
    for (std::size_t d = 0; d < count && d < dims.size(); ++d) leading.push_back(dims[d]);
    return leading;
}

}  // namespace

void affineDequantize(const float* q, const Dims& dims, const std::vector<float>& scale,
                      const std::vector<float>& zeroPoint, std::size_t axis, float* out) {
    const std::int64_t n = elementCount(dims);
    if (scale.empty()) throw KernelError("affine dequantisation needs a scale");
    // With one scale and at most one zero point the shape matters only for its element count, so
    // the axis is neither used nor checked.
    const bool perAxis = scale.size() > 1 || zeroPoint.size() > 1;
    if (!perAxis) {
        const float z = zeroPoint.empty() ? 0.0f : zeroPoint[0];
        for (std::int64_t i = 0; i < n; ++i) out[i] = scale[0] * (q[i] - z);
        return;
    }
    if (axis >= dims.size()) throw KernelError("affine dequantisation axis out of range");
    const AxisSplit s = splitAt(dims, axis);
    auto check = [&](const std::vector<float>& v, const char* what) {
        // A one-element vector is shared by the whole axis, so only longer ones must match its
        // extent. Scales per index may therefore go with a single zero point, and the reverse.
        if (v.size() > 1 && static_cast<std::int64_t>(v.size()) != s.extent)
            throw KernelError(std::string(what) + " has " + std::to_string(v.size()) + " values for an axis of " +
                              std::to_string(s.extent));
    };
    check(scale, "scale");
    check(zeroPoint, "zero_point");
    for (std::int64_t o = 0; o < s.outer; ++o)
        for (std::int64_t e = 0; e < s.extent; ++e) {
            const float sc = scale.size() > 1 ? scale[e] : scale[0];
            const float z = zeroPoint.empty() ? 0.0f : zeroPoint.size() > 1 ? zeroPoint[e] : zeroPoint[0];
            // Start of the contiguous run that shares index e. For dims [2, 3, 4] and axis 1, o =
            // 1 and e = 2 give (1*3 + 2)*4 = 20, so elements 20 to 23 use scale[2].
            const std::int64_t base = (o * s.extent + e) * s.inner;
            for (std::int64_t i = 0; i < s.inner; ++i) out[base + i] = sc * (q[base + i] - z);
        }
}

void blockwiseShiftScale(const float* data, const Dims& dims, const float* scale, const Dims& scaleDims,
                         const float* offset, const Dims& offsetDims, float* out) {
    checkBlocks(dims, scaleDims, "scale");
    if (offset) {
        checkBlocks(dims, offsetDims, "offset");
        // Offset and scale may have different block grids, so each needs its own walk. The buffer
        // carries the shifted values from the first to the second.
        std::vector<float> shifted(static_cast<std::size_t>(elementCount(dims)));
        forEachBlock(dims, offsetDims, [&](std::int64_t i, std::int64_t b) { shifted[i] = data[i] - offset[b]; });
        forEachBlock(dims, scaleDims, [&](std::int64_t i, std::int64_t b) { out[i] = shifted[i] * scale[b]; });
        return;
    }
    forEachBlock(dims, scaleDims, [&](std::int64_t i, std::int64_t b) { out[i] = data[i] * scale[b]; });
}

std::vector<std::int32_t> unpackBits(const std::uint8_t* bytes, std::size_t byteCount, std::int64_t count, int bits) {
    if (bits < 1 || bits > 8) throw KernelError("packed indices must have 1 to 8 bits");
    if (static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(bits) > byteCount * 8ull)
        throw KernelError("packed indices: " + std::to_string(byteCount) + " bytes hold fewer than " +
                          std::to_string(count) + " values of " + std::to_string(bits) + " bits");
    std::vector<std::int32_t> out(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        const std::uint64_t bit = static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(bits);
        // A value of up to 8 bits starts at bit 0 to 7 of its byte, so it spans two bytes at most
        // and 16 bits are enough. With 3-bit values, i = 2 starts at bit 6: bytes 0xC0 and 0x01
        // form 0x01C0, and shifting by 6 and masking with 7 gives 7.
        std::uint32_t word = bytes[bit / 8];
        // The last value may end in the final byte, where reading a following byte would run past
        // the buffer.
        if (bit / 8 + 1 < byteCount) word |= static_cast<std::uint32_t>(bytes[bit / 8 + 1]) << 8;
        out[static_cast<std::size_t>(i)] = static_cast<std::int32_t>((word >> (bit % 8)) & ((1u << bits) - 1u));
    }
    return out;
}

Dims lutToDenseDims(const Dims& indicesDims, const Dims& lutDims, std::optional<std::int64_t> vectorAxis) {
    const std::size_t rank = indicesDims.size();
    if (lutDims.size() != rank + 2)
        throw KernelError("lut " + dimsText(lutDims) + " must have two more axes than indices " + dimsText(indicesDims));
    checkBlocks(indicesDims, leadingDims(lutDims, rank), "lut blocks");
    Dims out = indicesDims;
    const std::int64_t vectorSize = lutDims.back();
    // Indices [8, 32] with a lut of [1, 1, 16, 2] and vector axis 0 give [16, 32]. With vector
    // size 1 the shape is unchanged and vectorAxis is ignored.
    if (vectorSize > 1) {
        if (!vectorAxis) throw KernelError("a lut of vectors needs vector_axis");
        out[normaliseAxis(*vectorAxis, rank)] *= vectorSize;
    }
    return out;
}

void lutToDense(const std::int32_t* indices, const Dims& indicesDims, const float* lut, const Dims& lutDims,
                std::optional<std::int64_t> vectorAxis, float* out) {
    // This call also validates the shapes, so it must come before lutDims[rank] is read and before
    // vectorAxis is dereferenced.
    const Dims outDims = lutToDenseDims(indicesDims, lutDims, vectorAxis);
    const std::size_t rank = indicesDims.size();
    const std::int64_t palette = lutDims[rank], vectorSize = lutDims[rank + 1];
    const Dims blockDims = leadingDims(lutDims, rank);
    const std::size_t axis = vectorSize > 1 ? normaliseAxis(*vectorAxis, rank) : 0;
    const Dims outStrides = contiguousStrides(outDims);
    // Position of the current element, used only for vectors. It is advanced by hand at the end of
    // the callback and stays right because forEachBlock calls in row-major order.
    Dims index(rank, 0);
    forEachBlock(indicesDims, blockDims, [&](std::int64_t i, std::int64_t block) {
        const std::int32_t entry = indices[i];
        if (entry < 0 || entry >= palette)
            throw KernelError("palette index " + std::to_string(entry) + " is outside a table of " + std::to_string(palette));
        // Tables lie one after another, each holding palette entries of vectorSize floats. With
        // palette 16 and vector size 2, entry 5 of block 3 starts at (3*16 + 5)*2 = 106.
        const float* values = lut + (block * palette + entry) * vectorSize;
        if (vectorSize == 1) {
            out[i] = values[0];
        } else {
            std::int64_t offset = 0;
            // For indices [2, 3], axis 0 and vector size 2, the output is [4, 3] with strides [3,
            // 1]. Index [1, 2] starts at 1*2*3 + 2 = 8, and its two values land at 8 and 11, one
            // axis stride apart.
            for (std::size_t d = 0; d < rank; ++d) offset += (d == axis ? index[d] * vectorSize : index[d]) * outStrides[d];
            for (std::int64_t v = 0; v < vectorSize; ++v) out[offset + v * outStrides[axis]] = values[v];
            for (std::size_t d = rank; d-- > 0;) {
                if (++index[d] < indicesDims[d]) break;
                index[d] = 0;
            }
        }
    });
}

}  // namespace ml::mil::kernels
