// Moving values between the spatial axes and the channels or the batch of [N, C, H, W]
// tensors: depth_to_space and space_to_depth (blocks taken channel-major, as TensorFlow does),
// pixel_shuffle and pixel_unshuffle (as PyTorch does), space_to_batch and batch_to_space.
// Each is a reshape, one transpose and a reshape.

#include <string>
#include <vector>

#include "Platform/ML/MIL/Kernels/DataMovement.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

using kernels::Dims;

// x viewed as `viewDims`, transposed by `perm`, set as result 0 of shape `shape`.
void rearrange(OperationContext& context, const Tensor& x, const Dims& viewDims, const std::vector<std::size_t>& perm,
               const Shape& shape) {
    // shape must hold as many elements as viewDims, because the transpose only reorders them.
    // Result axes are products of neighbouring transposed axes, which lie next to each other in
    // row-major order, so merging them needs no second copy.
    Tensor out = outputLike(context, 0, shape, x, false);
    // perm names, for each output axis, the view axis it comes from. Elements move as opaque
    // groups of bytes, so no branch on the dtype is needed.
    kernels::transpose(x.rawData(), viewDims, perm, writableBytes(out), elementBytes(context, x));
    context.setOutput(0, std::move(out));
}

// The callers index d[0] to d[3] without checking, so the rank has to be settled here.
const Tensor& nchwInput(OperationContext& context) {
    const Tensor& x = context.input("x");
    if (x.rank() != 4) context.fail("x must be [N, C, H, W], not " + kernels::dimsText(x.shape()));
    return x;
}

// Zero must be stopped here: the callers take remainders and quotients by this factor or its
// square.
std::int64_t positiveFactor(OperationContext& context, const char* name) {
    const std::int64_t factor = context.integer(name);
    if (factor < 1) context.fail(std::string(name) + " must be positive");
    return factor;
}

// Input channel (i * b + j) * c + k goes to channel k, row h * b + i, column w * b + j. With b = 2
// and 8 channels, c is 2, and channel 5 (i = 1, j = 0, k = 1) fills channel 1 at row 2h + 1,
// column 2w.
void runDepthToSpace(OperationContext& context) {
    const Tensor& x = nchwInput(context);
    const std::int64_t b = positiveFactor(context, "block_size");
    const auto& d = x.shape();
    // Without this the division below would round down and the view would cover only part of x.
    if (d[1] % (b * b) != 0) context.fail("the channels " + std::to_string(d[1]) + " are not a multiple of block_size^2");
    const std::int64_t c = d[1] / (b * b);
    // The transposed axes read [N, c, H, b, W, b], which merge into the result: [1, 8, 2, 3] with
    // b = 2 becomes [1, 2, 4, 6].
    rearrange(context, x, {d[0], b, b, c, d[2], d[3]}, {0, 3, 4, 1, 5, 2}, {d[0], c, d[2] * b, d[3] * b});
}

// Undoes runDepthToSpace for the same block size: both offsets within a block move in front of C,
// so [1, 2, 4, 6] with b = 2 gives back [1, 8, 2, 3].
void runSpaceToDepth(OperationContext& context) {
    const Tensor& x = nchwInput(context);
    const std::int64_t b = positiveFactor(context, "block_size");
    const auto& d = x.shape();
    if (d[2] % b != 0 || d[3] % b != 0) context.fail("height and width must be multiples of block_size");
    rearrange(context, x, {d[0], d[1], d[2] / b, b, d[3] / b, b}, {0, 3, 5, 1, 2, 4}, {d[0], d[1] * b * b, d[2] / b, d[3] / b});
}

// Here the channel index splits as k * r * r + i * r + j, with the result channel slowest. With r
// = 2, channel 5 is k = 1, i = 0, j = 1 and fills row 2h, column 2w + 1, unlike in
// runDepthToSpace.
void runPixelShuffle(OperationContext& context) {
    const Tensor& x = nchwInput(context);
    const std::int64_t r = positiveFactor(context, "upscale_factor");
    const auto& d = x.shape();
    if (d[1] % (r * r) != 0) context.fail("the channels " + std::to_string(d[1]) + " are not a multiple of upscale_factor^2");
    const std::int64_t c = d[1] / (r * r);
    rearrange(context, x, {d[0], c, r, r, d[2], d[3]}, {0, 1, 4, 2, 5, 3}, {d[0], c, d[2] * r, d[3] * r});
}

// Differs from runSpaceToDepth only in the permutation: C stays ahead of the two offsets, so the r
// * r values of one input channel become neighbouring channels.
void runPixelUnshuffle(OperationContext& context) {
    const Tensor& x = nchwInput(context);
    const std::int64_t r = positiveFactor(context, "downscale_factor");
    const auto& d = x.shape();
    if (d[2] % r != 0 || d[3] % r != 0) context.fail("height and width must be multiples of downscale_factor");
    rearrange(context, x, {d[0], d[1], d[2] / r, r, d[3] / r, r}, {0, 1, 3, 5, 2, 4}, {d[0], d[1] * r * r, d[2] / r, d[3] / r});
}

// The block of each spatial axis (one or two of them, from axis 2) as space_to_batch and
// batch_to_space take it.
std::vector<std::int64_t> blockShape(OperationContext& context, const Tensor& x) {
    // The size of the returned list tells the callers whether x has a width axis, so it must agree
    // with the rank.
    const auto block = context.integers("block_shape");
    if (block.empty() || block.size() > 2 || x.rank() != 2 + block.size())
        context.fail("block_shape needs one entry per spatial axis of x (x [N, C, H] or [N, C, H, W])");
    for (auto b : block)
        if (b < 1) context.fail("block_shape entries must be positive");
    return block;
}

void runSpaceToBatch(OperationContext& context) {
    const Tensor& x = context.input("x");
    const auto block = blockShape(context, x);
    const auto paddings = context.integers("paddings");
    const std::size_t m = block.size();
    if (paddings.size() != 2 * m) context.fail("paddings needs a [begin, end] pair per spatial axis");
    // Pad the spatial axes with zeros first.
    Shape padded = x.shape();
    // Signs are checked before the sums are used: a negative begin would make the copy below write
    // ahead of the staged storage.
    for (std::size_t a = 0; a < m; ++a) {
        if (paddings[2 * a] < 0 || paddings[2 * a + 1] < 0) context.fail("paddings must not be negative");
        padded[2 + a] += paddings[2 * a] + paddings[2 * a + 1];
        if (padded[2 + a] % block[a] != 0) context.fail("the padded spatial axes must be multiples of block_shape");
    }
    const std::size_t bytes = elementBytes(context, x);
    // The copy writes only x's own elements, so the margins keep what the new tensor starts with,
    // and that has to be zero.
    Tensor staged = Tensor(x.dtype(), padded);
    {
        const auto* source = static_cast<const std::uint8_t*>(x.rawData());
        auto* target = static_cast<std::uint8_t*>(writableBytes(staged));
        const std::int64_t planes = x.shape()[0] * x.shape()[1];
        // With one spatial axis the width counts as 1, so a single loop serves both ranks and
        // copies one element per row.
        const std::int64_t inH = x.shape()[2], inW = m == 2 ? x.shape()[3] : 1;
        const std::int64_t outH = padded[2], outW = m == 2 ? padded[3] : 1;
        const std::int64_t top = paddings[0], left = m == 2 ? paddings[2] : 0;
        // For a 2 by 3 plane padded to 4 by 6 with top = 1 and left = 2, row 1 is read from
        // element 3 and written from element (1 + 1) * 6 + 2 = 14.
        for (std::int64_t p = 0; p < planes; ++p)
            for (std::int64_t h = 0; h < inH; ++h)
                std::copy_n(source + ((p * inH + h) * inW) * bytes, inW * bytes,
                            target + ((p * outH + h + top) * outW + left) * bytes);
    }
    const std::int64_t n = x.shape()[0], c = x.shape()[1];
    if (m == 1) {
        rearrange(context, staged, {n, c, padded[2] / block[0], block[0]}, {3, 0, 1, 2}, {block[0] * n, c, padded[2] / block[0]});
    } else {
        // The result batch index is (i * block[1] + j) * n + k. For block {2, 3} and n = 2,
        // offsets i = 1, j = 2 of batch entry k = 1 land in entry 11, the last of 12.
        rearrange(context, staged, {n, c, padded[2] / block[0], block[0], padded[3] / block[1], block[1]}, {3, 5, 0, 1, 2, 4},
                  {block[0] * block[1] * n, c, padded[2] / block[0], padded[3] / block[1]});
    }
}

// Runs the steps of runSpaceToBatch backwards: the block offsets leave the batch axis and
// interleave with the spatial axes, then the crops remove the margins. [4, 1, 2, 2] with block {2,
// 2} becomes [1, 1, 4, 4], and crops {1, 0, 0, 1} leave [1, 1, 3, 3].
void runBatchToSpace(OperationContext& context) {
    const Tensor& x = context.input("x");
    const auto block = blockShape(context, x);
    const auto crops = context.integers("crops");
    const std::size_t m = block.size();
    if (crops.size() != 2 * m) context.fail("crops needs a [begin, end] pair per spatial axis");
    std::int64_t blocks = 1;
    for (auto b : block) blocks *= b;
    const auto& d = x.shape();
    if (d[0] % blocks != 0) context.fail("the batch " + std::to_string(d[0]) + " is not a multiple of the block count");
    const std::int64_t n = d[0] / blocks, c = d[1];
    Shape full{n, c};
    Dims view;
    std::vector<std::size_t> perm;
    if (m == 1) {
        view = {block[0], n, c, d[2]};
        perm = {1, 2, 3, 0};
        full.push_back(d[2] * block[0]);
    } else {
        view = {block[0], block[1], n, c, d[2], d[3]};
        perm = {2, 3, 4, 0, 5, 1};
        full.push_back(d[2] * block[0]);
        full.push_back(d[3] * block[1]);
    }
    Tensor whole(x.dtype(), full);
    kernels::transpose(x.rawData(), view, perm, writableBytes(whole), elementBytes(context, x));
    // Crop the spatial axes.
    Shape shape = full;
    // N and C keep begin 0 and stride 1, so the slice takes them whole.
    Dims begin(full.size(), 0), stride(full.size(), 1);
    for (std::size_t a = 0; a < m; ++a) {
        // Crops that add up to the whole axis are allowed and leave it with size 0.
        if (crops[2 * a] < 0 || crops[2 * a + 1] < 0 || crops[2 * a] + crops[2 * a + 1] > full[2 + a])
            context.fail("crops must not be negative nor exceed the spatial axes");
        shape[2 + a] = full[2 + a] - crops[2 * a] - crops[2 * a + 1];
        begin[2 + a] = crops[2 * a];
    }
    Tensor out = outputLike(context, 0, shape, x, false);
    kernels::stridedSlice(whole.rawData(), full, begin, stride, shape, writableBytes(out), elementBytes(context, x));
    context.setOutput(0, std::move(out));
}

}  // namespace

// The runners keep no state between calls; all they read and write goes through the context.
void registerSpaceDepthOperations(OperationRegistry& registry) {
    registry.add("depth_to_space", runDepthToSpace);
    registry.add("space_to_depth", runSpaceToDepth);
    registry.add("pixel_shuffle", runPixelShuffle);
    registry.add("pixel_unshuffle", runPixelUnshuffle);
    registry.add("space_to_batch", runSpaceToBatch);
    registry.add("batch_to_space", runBatchToSpace);
}

}  // namespace ml::mil::ops
