// Spatial resampling of [N, C, H, W] tensors: upsample_nearest_neighbor and upsample_bilinear.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

// The factors and sizes both upsampling operations share: a rank-3 x scales its width alone,
// and each result extent is floor(extent * factor).
struct ResampleSizes {
    // Both callers unpack this struct with structured bindings, which go by declaration order.
    // Swapping two fields of the same type would still compile and silently exchange their values.
    double scaleHeight = 1.0, scaleWidth = 1.0;
    std::int64_t height = 1, width = 0, outHeight = 1, outWidth = 0;
    Shape shape;
};

// Checks the rank before any axis is indexed. A rank-3 x is treated as having a single row with
// factor 1, so height * width is the plane size for either rank and the callers need no separate
// path.
ResampleSizes resampleSizes(const OperationContext& context, const Tensor& x) {
    if (x.rank() < 3) context.fail("x must be [N, C, H, W] or [N, C, W]");
    const double scaleHeight = x.rank() >= 4 ? context.number("scale_factor_height", 1.0) : 1.0;
    const double scaleWidth = context.number("scale_factor_width", 1.0);
    // The negated comparison also rejects NaN, which a plain "<= 0" test would let through.
    if (!(scaleHeight > 0.0) || !(scaleWidth > 0.0)) context.fail("scale factors must be positive");
    ResampleSizes sizes;
    sizes.scaleHeight = scaleHeight;
    sizes.scaleWidth = scaleWidth;
    sizes.height = x.rank() >= 4 ? x.shape()[x.rank() - 2] : 1;
    sizes.width = x.shape().back();
    // Flooring drops a partial last sample: 5 rows at factor 1.5 give 7.5, so 7. A small factor
    // can reach 0, as 1 row at 0.5 does, and the result is then empty.
    sizes.outHeight = static_cast<std::int64_t>(std::floor(static_cast<double>(sizes.height) * scaleHeight));
    sizes.outWidth = static_cast<std::int64_t>(std::floor(static_cast<double>(sizes.width) * scaleWidth));
    sizes.shape = x.shape();
    sizes.shape.back() = sizes.outWidth;
    if (x.rank() >= 4) sizes.shape[x.rank() - 2] = sizes.outHeight;
    return sizes;
}

void runUpsampleNearest(OperationContext& context) {
    const Tensor& x = context.input("x");
    const auto [scaleHeight, scaleWidth, height, width, outHeight, outWidth, shape] = resampleSizes(context, x);
    Tensor out = outputLike(context, 0, shape, x);
    const std::size_t bytes = elementBytes(context, x);
    // An empty plane would make the division divide by zero, so it counts as no planes and the
    // loops are skipped. For [2, 3, 4, 5] this is 120 / 20 = 6.
    const std::int64_t planes = height * width == 0 ? 0 : x.count() / (height * width);
    const auto* source = static_cast<const std::uint8_t*>(x.rawData());
    auto* target = static_cast<std::uint8_t*>(writableBytes(out));
    // Each result position takes the input position floor(out / scale), as nearest resizing does.
    auto sourceIndex = [](std::int64_t at, double scale, std::int64_t extent) {
        // With factor 2 and extent 2, positions 0 to 3 read 0, 0, 1, 1. The minimum keeps the
        // index inside the axis should the division round up to the extent.
        return std::min(static_cast<std::int64_t>(std::floor(static_cast<double>(at) / scale)), extent - 1);
    };
    for (std::int64_t p = 0; p < planes; ++p)
        for (std::int64_t r = 0; r < outHeight; ++r) {
            const std::int64_t fromRow = sourceIndex(r, scaleHeight, height);
            for (std::int64_t c = 0; c < outWidth; ++c) {
                const std::int64_t from = (p * height + fromRow) * width + sourceIndex(c, scaleWidth, width);
                const std::int64_t to = (p * outHeight + r) * outWidth + c;
                // Elements are copied as raw bytes, so one loop serves every element width and
                // values are never converted.
                std::copy_n(source + from * bytes, bytes, target + to * bytes);
            }
        }
    context.setOutput(0, std::move(out));
}

// Where result position `at` reads the input along one axis: the two neighbours and the
// weight of the second.
struct Tap {
    std::int64_t low = 0, high = 0;
    float weight = 0.0f;
};

// Computes the taps of one axis. They depend only on the position along that axis, so the caller
// builds them once and reuses them for every plane. The extent must be at least 1, or the clamps
// below would give index -1.
std::vector<Tap> bilinearTaps(std::int64_t extent, std::int64_t outExtent, double scale, bool alignCorners) {
    std::vector<Tap> taps(static_cast<std::size_t>(outExtent));
    for (std::int64_t at = 0; at < outExtent; ++at) {
        double source = 0.0;
        if (alignCorners) {
            // The corner samples of input and result coincide.
            if (outExtent > 1) source = static_cast<double>(at) * static_cast<double>(extent - 1) /
                                         static_cast<double>(outExtent - 1);
        } else {
            // Sample centres scaled by the factor; positions before the first centre read the edge.
            source = std::max((static_cast<double>(at) + 0.5) / scale - 0.5, 0.0);
        }
        Tap& tap = taps[static_cast<std::size_t>(at)];
        // Factor 2 on extent 2 without aligned corners puts the sources at 0, 0.25, 0.75 and 1.25.
        // The last gives low 1 and high 1, so both neighbours are the edge sample and its weight
        // of 0.25 changes nothing for finite values.
        tap.low = std::min(static_cast<std::int64_t>(std::floor(source)), extent - 1);
        tap.high = std::min(tap.low + 1, extent - 1);
        tap.weight = static_cast<float>(source - static_cast<double>(tap.low));
    }
    return taps;
}

void runUpsampleBilinear(OperationContext& context) {
    const Tensor& x = context.input("x");
    const auto [scaleHeight, scaleWidth, height, width, outHeight, outWidth, shape] = resampleSizes(context, x);
    // Off by default, as the usual interpolation is: sample centres, not corners, line up.
    const bool alignCorners = context.boolean("align_corners", false);
    Tensor out = context.makeUninitializedOutput(0, shape);  // every element written
    if (out.kind() != StorageKind::float32) context.fail("the result must be a float tensor");
    // Must come before the taps and the plane count, which need non-empty axes: the count divides
    // by height * width.
    if (height == 0 || width == 0) {
        context.setOutput(0, std::move(out));
        return;
    }
    const auto rows = bilinearTaps(height, outHeight, scaleHeight, alignCorners);
    const auto cols = bilinearTaps(width, outWidth, scaleWidth, alignCorners);
    const FloatOperand values(x);
    const std::int64_t planes = x.count() / (height * width);
    for (std::int64_t p = 0; p < planes; ++p) {
        const float* plane = values.data() + p * height * width;
        float* target = out.floats() + p * outHeight * outWidth;
        for (std::int64_t r = 0; r < outHeight; ++r) {
            const Tap& row = rows[static_cast<std::size_t>(r)];
            const float* top = plane + row.low * width;
            const float* bottom = plane + row.high * width;
            for (std::int64_t c = 0; c < outWidth; ++c) {
                const Tap& col = cols[static_cast<std::size_t>(c)];
                // Interpolates along the width in both rows first, then between the two results
                // along the height. Column samples 2 and 6 at weight 0.25 give 3.
                const float upper = top[col.low] + (top[col.high] - top[col.low]) * col.weight;
                const float lower = bottom[col.low] + (bottom[col.high] - bottom[col.low]) * col.weight;
                target[r * outWidth + c] = upper + (lower - upper) * row.weight;
            }
        }
    }
    context.setOutput(0, std::move(out));
}

}  // namespace

// The run functions have internal linkage, so the registry entries made here are how other code
// gets to them.
void registerResamplingOperations(OperationRegistry& registry) {
    registry.add("upsample_nearest_neighbor", runUpsampleNearest);
    registry.add("upsample_bilinear", runUpsampleBilinear);
}

}  // namespace ml::mil::ops
