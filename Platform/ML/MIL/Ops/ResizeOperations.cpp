// Spatial resampling of the last two axes: upsample_nearest_neighbor, upsample_bilinear,
// resize_bilinear, resize_nearest_neighbor, crop, and resize of the last one or two axes.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/MIL/Kernels/DataMovement.hpp"
#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

// The factors and sizes both upsampling operations share: the last two axes are scaled (a
// rank-3 x is [C, H, W]), each result extent floor(extent * factor).
struct ResampleSizes {
    // Structured bindings in both upsampling functions read these fields by position, so their
    // order here is part of the contract.
    double scaleHeight = 1.0, scaleWidth = 1.0;
    std::int64_t height = 1, width = 0, outHeight = 1, outWidth = 0;
    Shape shape;
};

// Unlike a channel-first layout with one spatial axis, a rank-3 x here has its height at axis 1,
// and the height factor applies to it. Axes before the last two keep their sizes.
ResampleSizes resampleSizes(const OperationContext& context, const Tensor& x) {
    if (x.rank() < 3) context.fail("x must have rank 3 or more ([..., H, W])");
    const double scaleHeight = context.number("scale_factor_height", 1.0);
    const double scaleWidth = context.number("scale_factor_width", 1.0);
    // Written as a negation so that a NaN factor fails too. The later divisions by the factor rely
    // on it being above 0.
    if (!(scaleHeight > 0.0) || !(scaleWidth > 0.0)) context.fail("scale factors must be positive");
    ResampleSizes sizes;
    sizes.scaleHeight = scaleHeight;
    sizes.scaleWidth = scaleWidth;
    sizes.height = x.shape()[x.rank() - 2];
    sizes.width = x.shape().back();
    // The product is rounded down: 3 rows at factor 2.5 give 7.5, so 7 result rows.
    sizes.outHeight = saturatingCast<std::int64_t>(std::floor(static_cast<double>(sizes.height) * scaleHeight));
    sizes.outWidth = saturatingCast<std::int64_t>(std::floor(static_cast<double>(sizes.width) * scaleWidth));
    sizes.shape = x.shape();
    sizes.shape.back() = sizes.outWidth;
    sizes.shape[x.rank() - 2] = sizes.outHeight;
    return sizes;
}

void runUpsampleNearest(OperationContext& context) {
    const Tensor& x = context.input("x");
    const auto [scaleHeight, scaleWidth, height, width, outHeight, outWidth, shape] = resampleSizes(context, x);
    Tensor out = outputLike(context, 0, shape, x);
    const std::size_t bytes = elementBytes(context, x);
    // The leading axes are flattened into one plane index, so [2, 3, 4, 5] is handled as 6 planes
    // of 20 elements. An empty plane yields 0 planes instead of a division by zero.
    const std::int64_t planes = height * width == 0 ? 0 : x.count() / (height * width);
    const auto* source = static_cast<const std::uint8_t*>(x.rawData());
    auto* target = static_cast<std::uint8_t*>(writableBytes(out));
    // Each result position takes the input position floor(out / scale), as nearest resizing does.
    auto sourceIndex = [](std::int64_t at, double scale, std::int64_t extent) {
        // At factor 1.5 an extent of 4 gives 6 results, which read 0, 0, 1, 2, 2, 3. The upper
        // bound matters only if rounding in the division reaches the extent.
        return std::min(static_cast<std::int64_t>(std::floor(static_cast<double>(at) / scale)), extent - 1);
    };
    for (std::int64_t p = 0; p < planes; ++p)
        for (std::int64_t r = 0; r < outHeight; ++r) {
            const std::int64_t fromRow = sourceIndex(r, scaleHeight, height);
            for (std::int64_t c = 0; c < outWidth; ++c) {
                // Both offsets count elements, not bytes. The multiplication by the element size
                // happens in the copy, which lets the same loop move elements of different widths.
                const std::int64_t from = (p * height + fromRow) * width + sourceIndex(c, scaleWidth, width);
                const std::int64_t to = (p * outHeight + r) * outWidth + c;
                std::copy_n(source + from * bytes, bytes, target + to * bytes);
            }
        }
    context.setOutput(0, std::move(out));
}

// Where result position `at` reads the input along one axis: the two neighbours and the
// weight of the second.
struct Tap {
    // A weight of 0 takes the low neighbour alone, 0.5 the mean of the two. The default of 0 is
    // what nearest sampling in resampleLastAxes relies on.
    std::int64_t low = 0, high = 0;
    float weight = 0.0f;
};

// How upsample_bilinear places result positions on the input: corners aligned, half-pixel
// centres (as PyTorch without aligned corners), or the position divided by the factor.
enum class Grid { alignCorners, halfPixel, scaled };

// Builds the taps of one axis for the upsampling path; resampleLastAxes makes its own from
// gridPoint. The extent must be at least 1, which the caller ensures by returning early for empty
// planes. With aligned corners the factor is unused, and extent 3 to 5 results gives sources 0,
// 0.5, 1, 1.5 and 2.
std::vector<Tap> bilinearTaps(std::int64_t extent, std::int64_t outExtent, double scale, Grid grid) {
    std::vector<Tap> taps(static_cast<std::size_t>(outExtent));
    for (std::int64_t at = 0; at < outExtent; ++at) {
        double source = 0.0;
        if (grid == Grid::alignCorners) {
            // The corner samples of input and result coincide.
            if (outExtent > 1) source = static_cast<double>(at) * static_cast<double>(extent - 1) /
                                         static_cast<double>(outExtent - 1);
        } else if (grid == Grid::halfPixel) {
            // Sample centres scaled by the factor; positions before the first centre read the edge.
            source = std::max((static_cast<double>(at) + 0.5) / scale - 0.5, 0.0);
        } else {
            // No half-sample shift: at factor 2, positions 0 to 3 lie at 0, 0.5, 1 and 1.5, so
            // position 0 always falls exactly on the first sample.
            source = static_cast<double>(at) / scale;
        }
        Tap& tap = taps[static_cast<std::size_t>(at)];
        tap.low = std::min(static_cast<std::int64_t>(std::floor(source)), extent - 1);
        tap.high = std::min(tap.low + 1, extent - 1);
        // At the last sample there is no further neighbour to blend with, so the weight is 0. With
        // extent 2, a source of 1.5 gives low 1, high 1 and weight 0, which repeats the edge.
        tap.weight = tap.low == extent - 1 ? 0.0f : static_cast<float>(source - static_cast<double>(tap.low));
    }
    return taps;
}

// Each [height, width] plane interpolated at the row and column taps.
void interpolatePlanes(const float* values, std::int64_t planes, std::int64_t height, std::int64_t width,
                       const std::vector<Tap>& rows, const std::vector<Tap>& cols, float* out) {
    // The result extents come from the tap counts, so out must hold planes * rows.size() *
    // cols.size() floats.
    const auto outHeight = static_cast<std::int64_t>(rows.size()), outWidth = static_cast<std::int64_t>(cols.size());
    for (std::int64_t p = 0; p < planes; ++p) {
        const float* plane = values + p * height * width;
        float* target = out + p * outHeight * outWidth;
        for (std::int64_t r = 0; r < outHeight; ++r) {
            const Tap& row = rows[static_cast<std::size_t>(r)];
            // Tap indices are used without a bounds check. Whoever builds the taps must keep low
            // and high within 0 to extent - 1.
            const float* top = plane + row.low * width;
            const float* bottom = plane + row.high * width;
            for (std::int64_t c = 0; c < outWidth; ++c) {
                const Tap& col = cols[static_cast<std::size_t>(c)];
                const float upper = top[col.low] + (top[col.high] - top[col.low]) * col.weight;
                const float lower = bottom[col.low] + (bottom[col.high] - bottom[col.low]) * col.weight;
                // The blend runs across the columns first and then down the rows. If upper is 2,
                // lower is 4 and the row weight is 0.25, the result is 2.5.
                target[r * outWidth + c] = upper + (lower - upper) * row.weight;
            }
        }
    }
}

void runUpsampleBilinear(OperationContext& context) {
    const Tensor& x = context.input("x");
    const auto [scaleHeight, scaleWidth, height, width, outHeight, outWidth, shape] = resampleSizes(context, x);
    // Corners aligned unless the program says otherwise; without them, half-pixel centres unless
    // half_pixel_centers (iOS16 on) is false.
    const bool alignCorners = context.boolean("align_corners", true);
    // The default follows align_corners, so a program that sets only align_corners to true does
    // not trip the conflict check below. Setting align_corners to false alone selects half-pixel
    // centres, and setting both to false selects the scaled grid.
    const bool halfPixel = context.boolean("half_pixel_centers", !alignCorners);
    if (alignCorners && halfPixel) context.fail("align_corners and half_pixel_centers cannot both be true");
    const Grid grid = alignCorners ? Grid::alignCorners : halfPixel ? Grid::halfPixel : Grid::scaled;
    // The memory starts out undefined, so each path must either fill it completely or, as the
    // early return below does, have no elements to fill.
    Tensor out = context.makeUninitializedOutput(0, shape);  // every element written
    if (out.kind() != StorageKind::float32) context.fail("the result must be a float tensor");
    // An empty input axis leaves nothing to read, and going on would divide by zero when counting
    // the planes.
    if (height == 0 || width == 0) {
        context.setOutput(0, std::move(out));
        return;
    }
    const auto rows = bilinearTaps(height, outHeight, scaleHeight, grid);
    const auto cols = bilinearTaps(width, outWidth, scaleWidth, grid);
    const FloatOperand values(x);
    interpolatePlanes(values.data(), x.count() / (height * width), height, width, rows, cols, out.floats());
    context.setOutput(0, std::move(out));
}

// Where `resize` samples an axis of `extent` for `outExtent` results, per sampling mode.
double gridPoint(const std::string& mode, std::int64_t at, std::int64_t extent, std::int64_t outExtent) {
    // The arithmetic is done in double because the points are fractional; integer division would
    // cut them off. Mode names are not checked here: an unknown one would take the last branch, so
    // the callers validate the name first.
    const double in = static_cast<double>(extent), out = static_cast<double>(outExtent), i = static_cast<double>(at);
    double point = 0.0;
    if (mode == "STRICT_ALIGN_CORNERS" || mode == "ALIGN_CORNERS") {
        // The two modes differ only for a single result: the strict one stays at position 0, while
        // ALIGN_CORNERS takes the middle, which is 2 for an extent of 5.
        if (outExtent > 1) point = i * (in - 1.0) / (out - 1.0);
        else if (mode == "ALIGN_CORNERS" && extent > 1) point = (in - 1.0) / 2.0;
    } else if (mode == "DEFAULT") {
        // This simplifies to i * in / out. For 4 inputs and 8 results the step is 3.5 / 7 = 0.5,
        // so the last point is 3.5 and the clamp below moves it to 3.
        if (outExtent > 1) point = i * (in - in / out) / (out - 1.0);
    } else if (mode == "OFFSET_CORNERS") {
        // The span between the first and last samples is cut into equal cells and each result sits
        // mid-cell: 5 inputs and 4 results give a delta of 1 and points 0.5, 1.5, 2.5 and 3.5. The
        // lower bound of 1 keeps delta above 0 for a single input.
        const double delta = std::max(1.0, in - 1.0) / out;
        point = 0.5 * delta + i * delta;
    } else {  // UNALIGN_CORNERS: sample centres line up
        // Going from 4 to 2 gives a spacing of 2 and points 0.5 and 2.5. Going from 2 to 4, the
        // first point is -0.25 and is clamped to 0.
        const double spacing = in / out;
        point = i * spacing + 0.5 * spacing - 0.5;
    }
    // Keeps every point on the axis, so its floor is a valid index. The extent must be at least 1,
    // since std::clamp needs its lower bound not to exceed its upper one.
    return std::clamp(point, 0.0, in - 1.0);
}

// resize: the last `resized_dims` axes (1 or 2) take their sizes from the end of `shape` (an
// entry of 0 or less keeps the input's size), sampled at the grid of `sampling_mode` and
// interpolated linearly or taking the nearest input position.
void resampleLastAxes(OperationContext& context, const Tensor& x, const Shape& shape, std::int64_t resizedDims,
                      const std::string& interpolation, const std::string& sampling);

void runResize(OperationContext& context) {
    const Tensor& x = context.input("x");
    const std::vector<std::int64_t> target = context.integers("shape");
    const std::int64_t resizedDims = context.integer("resized_dims");
    const std::string interpolation = context.string("interpolation_mode", "LINEAR");
    const std::string sampling = context.string("sampling_mode", "DEFAULT");
    if (resizedDims < 1 || resizedDims > 2) context.fail("resized_dims must be 1 or 2");
    // Both ranks are checked before the loop below indexes backwards from the end, where too few
    // entries would wrap the unsigned subtraction.
    if (static_cast<std::int64_t>(x.rank()) < resizedDims || static_cast<std::int64_t>(target.size()) < resizedDims)
        context.fail("x " + kernels::dimsText(x.shape()) + " and shape " + kernels::dimsText({static_cast<std::int64_t>(target.size())}) +
                     " need " + std::to_string(resizedDims) + " axes to resize");
    if (interpolation != "LINEAR" && interpolation != "NEAREST_NEIGHBOR")
        context.fail("unknown interpolation_mode \"" + interpolation + "\"");
    // gridPoint treats any name it does not know as UNALIGN_CORNERS, so a misspelt mode has to be
    // stopped here.
    if (sampling != "DEFAULT" && sampling != "STRICT_ALIGN_CORNERS" && sampling != "ALIGN_CORNERS" &&
        sampling != "OFFSET_CORNERS" && sampling != "UNALIGN_CORNERS")
        context.fail("unknown sampling_mode \"" + sampling + "\"");
    Shape shape = x.shape();
    for (std::int64_t k = 1; k <= resizedDims; ++k) {
        // Walks from the last axis towards the front, pairing entries by distance from the end, so
        // the two ranks may differ. For x [1, 3, 4, 6], shape [8, 0] and resized_dims 2, the
        // result is [1, 3, 8, 6].
        const std::int64_t size = target[target.size() - static_cast<std::size_t>(k)];
        if (size > 0) shape[shape.size() - static_cast<std::size_t>(k)] = size;
    }
    resampleLastAxes(context, x, shape, resizedDims, interpolation, sampling);
}

// Resizes the last `resizedDims` axes of x to those of `shape`, sampling where `sampling` says.
void resampleLastAxes(OperationContext& context, const Tensor& x, const Shape& shape, std::int64_t resizedDims,
                      const std::string& interpolation, const std::string& sampling) {
    // With one resized axis the height is 1 on both sides and each row becomes its own plane: [2,
    // 3, 4] is handled as 6 planes of 1 by 4. The row taps then all point at row 0.
    const std::int64_t height = resizedDims == 2 ? x.shape()[x.rank() - 2] : 1, width = x.shape().back();
    const std::int64_t outHeight = resizedDims == 2 ? shape[shape.size() - 2] : 1, outWidth = shape.back();
    Tensor out = floatResult(context, 0, shape);  // every element written
    // Tested before the input's own extents, so an empty input is accepted as long as the result
    // is empty too, for instance with a batch axis of 0.
    if (out.count() == 0) {
        setFloatResult(context, 0, std::move(out));
        return;
    }
    // Reached only for a non-empty result. It protects the clamp in gridPoint and the division
    // that counts the planes.
    if (height == 0 || width == 0) context.fail("cannot resize an empty axis to a non-empty one");
    // Turns grid points into the taps interpolatePlanes expects, so linear and nearest sampling
    // share one loop.
    auto taps = [&](std::int64_t extent, std::int64_t outExtent) {
        std::vector<Tap> result(static_cast<std::size_t>(outExtent));
        for (std::int64_t at = 0; at < outExtent; ++at) {
            const double point = gridPoint(sampling, at, extent, outExtent);
            Tap& tap = result[static_cast<std::size_t>(at)];
            if (interpolation == "NEAREST_NEIGHBOR") {
                // Both neighbours are the same and the weight stays 0, so interpolatePlanes
                // returns that sample for finite values. Halves round up: a point of 1.5 reads
                // position 2.
                tap.low = tap.high = std::min(static_cast<std::int64_t>(std::floor(point + 0.5)), extent - 1);
            } else {
                tap.low = std::min(static_cast<std::int64_t>(std::floor(point)), extent - 1);
                tap.high = std::min(tap.low + 1, extent - 1);
                // The point is already clamped to the axis, so the weight lies from 0 up to but
                // not including 1, and is 0 at the last sample.
                tap.weight = static_cast<float>(point - static_cast<double>(tap.low));
            }
        }
        return result;
    };
    const FloatOperand values(x);
    interpolatePlanes(values.data(), x.count() / (height * width), height, width, taps(height, outHeight),
                      taps(width, outWidth), out.floats());
    setFloatResult(context, 0, std::move(out));
}

// resize_bilinear: the last two axes to the target sizes, sampled as sampling_mode says.
void runResizeBilinear(OperationContext& context) {
    const Tensor& x = context.input("x");
    if (x.rank() < 2) context.fail("x must have rank 2 or more ([..., H, W])");
    const std::string sampling = context.string("sampling_mode", "DEFAULT");
    if (sampling != "DEFAULT" && sampling != "STRICT_ALIGN_CORNERS" && sampling != "ALIGN_CORNERS" &&
        sampling != "OFFSET_CORNERS" && sampling != "UNALIGN_CORNERS")
        context.fail("unknown sampling_mode \"" + sampling + "\"");
    Shape shape = x.shape();
    // An absent target size counts as 1, which reduces that axis to a single sample whose place
    // depends on the sampling mode.
    shape[shape.size() - 2] = context.integer("target_size_height", 1);
    shape.back() = context.integer("target_size_width", 1);
    // Here 0 is an error, whereas runResize reads an entry of 0 or less as keeping the input's
    // size.
    if (shape[shape.size() - 2] < 1 || shape.back() < 1) context.fail("target sizes must be positive");
    resampleLastAxes(context, x, shape, 2, "LINEAR", sampling);
}

// resize_nearest_neighbor: result position i of an axis reads input position floor(i * in / out).
void runResizeNearest(OperationContext& context) {
    const Tensor& x = context.input("x");
    if (x.rank() < 2) context.fail("x must have rank 2 or more ([..., H, W])");
    const std::int64_t outHeight = context.integer("target_size_height"), outWidth = context.integer("target_size_width");
    if (outHeight < 1 || outWidth < 1) context.fail("target sizes must be positive");
    const std::int64_t height = x.shape()[x.rank() - 2], width = x.shape().back();
    // Besides leaving nothing to copy from, an empty axis would make the plane count below divide
    // by zero.
    if (height == 0 || width == 0) context.fail("cannot resize an empty axis");
    Shape shape = x.shape();
    shape[shape.size() - 2] = outHeight;
    shape.back() = outWidth;
    Tensor out = outputLike(context, 0, shape, x, false);
    const std::size_t bytes = elementBytes(context, x);
    const auto* source = static_cast<const std::uint8_t*>(x.rawData());
    auto* target = static_cast<std::uint8_t*>(writableBytes(out));
    const std::int64_t planes = x.count() / (height * width);
    for (std::int64_t p = 0; p < planes; ++p)
        for (std::int64_t r = 0; r < outHeight; ++r) {
            // Integer arithmetic floors exactly, with no factor to round. Going from 2 rows to 5,
            // results 0 to 4 read rows 0, 0, 0, 1, 1. Multiplying before dividing is essential, as
            // r / outHeight alone would be 0 for every row.
            const std::int64_t fromRow = std::min(r * height / outHeight, height - 1);
            for (std::int64_t c = 0; c < outWidth; ++c) {
                const std::int64_t from = (p * height + fromRow) * width + std::min(c * width / outWidth, width - 1);
                // Copies bytes without converting, so x need not hold floats, unlike in the
                // bilinear operations.
                std::copy_n(source + from * bytes, bytes, target + ((p * outHeight + r) * outWidth + c) * bytes);
            }
        }
    context.setOutput(0, std::move(out));
}

// crop: crop_height [top, bottom] and crop_width [left, right] rows and columns removed.
void runCrop(OperationContext& context) {
    const Tensor& x = context.input("x");
    if (x.rank() < 2) context.fail("x must have rank 2 or more ([..., H, W])");
    const auto rows = context.integers("crop_height"), cols = context.integers("crop_width");
    if (rows.size() != 2 || cols.size() != 2) context.fail("crop_height and crop_width need two entries each");
    const std::int64_t height = x.shape()[x.rank() - 2], width = x.shape().back();
    // The amounts may add up to the whole extent, which gives an empty result. Anything larger
    // would make the result size negative.
    if (rows[0] < 0 || rows[1] < 0 || cols[0] < 0 || cols[1] < 0 || rows[0] + rows[1] > height || cols[0] + cols[1] > width)
        context.fail("the crop amounts must not be negative nor exceed " + kernels::dimsText({height, width}));
    Shape shape = x.shape();
    // A height of 10 with crop_height [2, 3] leaves 5 rows, input rows 2 to 6.
    shape[shape.size() - 2] = height - rows[0] - rows[1];
    shape.back() = width - cols[0] - cols[1];
    // Starts of 0 and steps of 1 take the leading axes whole. Only the top and left amounts become
    // starts; the bottom and right ones take effect through the smaller result shape.
    kernels::Dims begin(x.rank(), 0), stride(x.rank(), 1);
    begin[x.rank() - 2] = rows[0];
    begin[x.rank() - 1] = cols[0];
    Tensor out = outputLike(context, 0, shape, x, false);
    // A crop that removes everything has no bytes to move, yet the empty tensor is still set as
    // the output.
    if (out.count() > 0)
        kernels::stridedSlice(x.rawData(), x.shape(), begin, stride, shape, writableBytes(out), elementBytes(context, x));
    context.setOutput(0, std::move(out));
}

}  // namespace

// The names are the strings under which the operations are added, so they must match the spelling
// that programs use. Each function reads its own parameters from the context when it runs, and
// nothing is configured here.
void registerResizeOperations(OperationRegistry& registry) {
    registry.add("resize_bilinear", runResizeBilinear);
    registry.add("resize_nearest_neighbor", runResizeNearest);
    registry.add("crop", runCrop);
    registry.add("upsample_nearest_neighbor", runUpsampleNearest);
    registry.add("upsample_bilinear", runUpsampleBilinear);
    registry.add("resize", runResize);
}

}  // namespace ml::mil::ops
