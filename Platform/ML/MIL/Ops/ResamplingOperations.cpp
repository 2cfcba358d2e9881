// Spatial resampling of [N, C, H, W] tensors: upsample_nearest_neighbor.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

void runUpsampleNearest(OperationContext& context) {
    const Tensor& x = context.input("x");
    if (x.rank() < 3) context.fail("x must be [N, C, H, W] or [N, C, W]");
    const double scaleHeight = x.rank() >= 4 ? context.number("scale_factor_height", 1.0) : 1.0;
    const double scaleWidth = context.number("scale_factor_width", 1.0);
    if (!(scaleHeight > 0.0) || !(scaleWidth > 0.0)) context.fail("scale factors must be positive");
    const std::int64_t height = x.rank() >= 4 ? x.shape()[x.rank() - 2] : 1;
    const std::int64_t width = x.shape().back();
    const auto outHeight = static_cast<std::int64_t>(std::floor(static_cast<double>(height) * scaleHeight));
    const auto outWidth = static_cast<std::int64_t>(std::floor(static_cast<double>(width) * scaleWidth));
    Shape shape = x.shape();
    shape.back() = outWidth;
    if (x.rank() >= 4) shape[x.rank() - 2] = outHeight;
    Tensor out = outputLike(context, 0, shape, x);
    const std::size_t bytes = elementBytes(context, x);
    const std::int64_t planes = height * width == 0 ? 0 : x.count() / (height * width);
    const auto* source = static_cast<const std::uint8_t*>(x.rawData());
    auto* target = static_cast<std::uint8_t*>(writableBytes(out));
    // Each result position takes the input position floor(out / scale), as nearest resizing does.
    auto sourceIndex = [](std::int64_t at, double scale, std::int64_t extent) {
        return std::min(static_cast<std::int64_t>(std::floor(static_cast<double>(at) / scale)), extent - 1);
    };
    for (std::int64_t p = 0; p < planes; ++p)
        for (std::int64_t r = 0; r < outHeight; ++r) {
            const std::int64_t fromRow = sourceIndex(r, scaleHeight, height);
            for (std::int64_t c = 0; c < outWidth; ++c) {
                const std::int64_t from = (p * height + fromRow) * width + sourceIndex(c, scaleWidth, width);
                const std::int64_t to = (p * outHeight + r) * outWidth + c;
                std::copy_n(source + from * bytes, bytes, target + to * bytes);
            }
        }
    context.setOutput(0, std::move(out));
}

}  // namespace

void registerResamplingOperations(OperationRegistry& registry) {
    registry.add("upsample_nearest_neighbor", runUpsampleNearest);
}

}  // namespace ml::mil::ops
