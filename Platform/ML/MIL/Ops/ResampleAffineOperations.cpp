// Sampling images at computed positions: resample (positions given per result pixel, as
// PyTorch's grid_sample takes them) and affine (positions from a 2x3 transform of the result's
// grid, as affine_grid makes them), and crop_resize (boxes cropped and resized). Positions are
// (x, y): width first.

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

// The space that positions are given in: pixel indices, -1 to 1 across the image, or 0 to 1 across
// it. toPixel converts all three to pixel indices before sampling.
enum class CoordinateMode { unnormalized, minusOneToOne, zeroToOne };
enum class Padding { constant, border, reflection };

// How sample reads an image. samplingRules sets every field from the operation's inputs, while
// runCropResize keeps the defaults except for the padding, so changing the bilinear default would
// change crop_resize.
struct SamplingRules {
    bool bilinear = true;
    Padding padding = Padding::constant;
    float paddingValue = 0.0f;
    CoordinateMode coordinates = CoordinateMode::unnormalized;
    bool alignCorners = false;
};

// Each mode name must match one of the listed spellings exactly; any other goes to context.fail.
SamplingRules samplingRules(OperationContext& context) {
    SamplingRules rules;
    const std::string sampling = context.string("sampling_mode");
    if (sampling == "bilinear") rules.bilinear = true;
    else if (sampling == "nearest") rules.bilinear = false;
    else context.fail("unknown sampling_mode \"" + sampling + "\" (bilinear or nearest)");
    const std::string padding = context.string("padding_mode");
    if (padding == "constant") rules.padding = Padding::constant;
    else if (padding == "border") rules.padding = Padding::border;
    else if (padding == "reflection") rules.padding = Padding::reflection;
    else context.fail("unknown padding_mode \"" + padding + "\" (constant, border or reflection)");
    rules.paddingValue = static_cast<float>(context.number("padding_value"));
    const std::string coordinates = context.string("coordinates_mode");
    if (coordinates == "unnormalized") rules.coordinates = CoordinateMode::unnormalized;
    else if (coordinates == "normalized_minus_one_to_one") rules.coordinates = CoordinateMode::minusOneToOne;
    else if (coordinates == "normalized_zero_to_one") rules.coordinates = CoordinateMode::zeroToOne;
    else context.fail("unknown coordinates_mode \"" + coordinates + "\"");
    rules.alignCorners = context.boolean("align_corners");
    return rules;
}

// A coordinate of the mode's space as a pixel position along an axis of `size`.
double toPixel(const SamplingRules& rules, double value, std::int64_t size) {
    const auto n = static_cast<double>(size);
    if (rules.coordinates == CoordinateMode::unnormalized) return value;
    // Zero-to-one is first stretched to -1 to 1, so one formula serves both normalized modes.
    if (rules.coordinates == CoordinateMode::zeroToOne) value = 2.0 * value - 1.0;
    // With alignCorners, -1 and 1 are the centres of the first and last pixels; without it they
    // are the outer edges of those pixels. For size 4, -1 maps to 0 or to -0.5, and 0 maps to 1.5
    // either way.
    return rules.alignCorners ? (value + 1.0) / 2.0 * (n - 1.0) : ((value + 1.0) * n - 1.0) / 2.0;
}

// Folds a position back into the image as reflection padding does, then clips it.
double reflect(const SamplingRules& rules, double at, std::int64_t size) {
    // The mirrors stand at the outer pixel centres with alignCorners and at the outer pixel edges,
    // half a pixel further out, without it.
    const double low = rules.alignCorners ? 0.0 : -0.5;
    const double span = rules.alignCorners ? static_cast<double>(size - 1) : static_cast<double>(size);
    // A single pixel with alignCorners has a span of 0, which fmod below cannot divide by; the
    // only position left is 0.
    if (span <= 0.0) return 0.0;
    double distance = std::fabs(at - low);
    const double extra = std::fmod(distance, span);
    // The parity of the number of flips, taken in floating point: a far position (a coordinate
    // or a transform from the file) flips more times than an integer holds.
    const bool evenFlips = std::fmod(std::floor(distance / span), 2.0) == 0.0;
    // An odd number of flips runs backwards from the far mirror. For size 4 without alignCorners,
    // 4.2 is 4.7 from low, which is one flip with 0.7 left over, so it lands on -0.5 + 4 - 0.7 =
    // 2.8.
    at = evenFlips ? low + extra : low + span - extra;
    // Without alignCorners the folded position can still lie up to half a pixel outside the outer
    // centres, where bilinear reading would mix in padding.
    return std::clamp(at, 0.0, static_cast<double>(size - 1));
}

// Samples every channel of image n of x at pixel position (px, py) into out[c * stride].
void sample(const SamplingRules& rules, const float* image, std::int64_t channels, std::int64_t height, std::int64_t width,
            double px, double py, float* out, std::int64_t stride) {
    // Border and reflection move the position into the image first, so the reads below need no
    // knowledge of the padding mode. At exactly width - 1 the right neighbour is outside, but its
    // weight is 0.
    if (rules.padding == Padding::border) {
        px = std::clamp(px, 0.0, static_cast<double>(width - 1));
        py = std::clamp(py, 0.0, static_cast<double>(height - 1));
    } else if (rules.padding == Padding::reflection) {
        px = reflect(rules, px, width);
        py = reflect(rules, py, height);
    }
    // A position beyond the image's padded border (or NaN) reads padding whatever its value:
    // bring it near the border so that its pixel index is an integer.
    auto nearImage = [](double at, std::int64_t size) {
        // Both limits keep the whole bilinear neighbourhood outside: -2 reads pixels -2 and -1,
        // and size + 1 reads size + 1 and size + 2. Clamping must come before the integer casts,
        // which are undefined for NaN or values too large for the type.
        return std::isnan(at) ? -2.0 : std::clamp(at, -2.0, static_cast<double>(size) + 1.0);
    };
    px = nearImage(px, width);
    py = nearImage(py, height);
    auto read = [&](std::int64_t c, std::int64_t y, std::int64_t x) -> double {
        // Padding is decided per pixel read, so a bilinear position near the edge blends the two:
        // px = -0.5 takes half padding and half column 0.
        if (y < 0 || y >= height || x < 0 || x >= width) return rules.paddingValue;
        return image[(c * height + y) * width + x];
    };
    if (!rules.bilinear) {
        // nearbyint follows the current rounding mode, by default halves to even: 0.5 reads pixel
        // 0 and 1.5 reads pixel 2.
        const auto x = static_cast<std::int64_t>(std::nearbyint(px)), y = static_cast<std::int64_t>(std::nearbyint(py));
        for (std::int64_t c = 0; c < channels; ++c) out[c * stride] = static_cast<float>(read(c, y, x));
        return;
    }
    const double fx = std::floor(px), fy = std::floor(py);
    // The weights are the distances past the upper left pixel. For px = 1.25, column 1 counts 0.75
    // and column 2 counts 0.25.
    const double wx = px - fx, wy = py - fy;
    const auto x0 = static_cast<std::int64_t>(fx), y0 = static_cast<std::int64_t>(fy);
    for (std::int64_t c = 0; c < channels; ++c) {
        const double top = read(c, y0, x0) * (1.0 - wx) + read(c, y0, x0 + 1) * wx;
        const double bottom = read(c, y0 + 1, x0) * (1.0 - wx) + read(c, y0 + 1, x0 + 1) * wx;
        out[c * stride] = static_cast<float>(top * (1.0 - wy) + bottom * wy);
    }
}

// Checks the rank once for all three operations, which then index the four dimensions of x
// directly.
const Tensor& imageInput(OperationContext& context) {
    const Tensor& x = context.input("x");
    if (x.rank() != 4) context.fail("x must be [B, C, H, W]");
    return x;
}

// Each result pixel has its own (x, y) pair in coordinates, so the result takes its height and
// width from that tensor and its batch and channels from x.
void runResample(OperationContext& context) {
    const Tensor& x = imageInput(context);
    const Tensor& coordinates = context.input("coordinates");
    const SamplingRules rules = samplingRules(context);
    const std::int64_t batch = x.shape()[0], channels = x.shape()[1], height = x.shape()[2], width = x.shape()[3];
    if (coordinates.rank() != 4 || coordinates.shape()[0] != batch || coordinates.shape()[3] != 2)
        context.fail("coordinates must be [" + std::to_string(batch) + ", H_out, W_out, 2]");
    const std::int64_t outHeight = coordinates.shape()[1], outWidth = coordinates.shape()[2];
    Tensor out = floatResult(context, 0, {batch, channels, outHeight, outWidth});
    const FloatOperand image(x), grid(coordinates);
    // Also the distance between channels of one result pixel, which sample needs as its stride.
    const std::int64_t plane = outHeight * outWidth;
    for (std::int64_t n = 0; n < batch; ++n)
        for (std::int64_t i = 0; i < plane; ++i) {
            // Pairs are stored x first, so at[0] is scaled by the width and at[1] by the height.
            const float* at = grid.data() + (n * plane + i) * 2;
            sample(rules, image.data() + n * channels * height * width, channels, height, width, toPixel(rules, at[0], width),
                   toPixel(rules, at[1], height), out.floats() + n * channels * plane + i, plane);
        }
    setFloatResult(context, 0, std::move(out));
}

// Computes the positions that runResample reads from a tensor: each result pixel becomes a grid
// point, the transform maps that to a point of the input, and toPixel turns it into a pixel
// position.
void runAffine(OperationContext& context) {
    const Tensor& x = imageInput(context);
    const Tensor& transform = context.input("transform_matrix");
    const SamplingRules rules = samplingRules(context);
    const std::int64_t batch = x.shape()[0], channels = x.shape()[1], height = x.shape()[2], width = x.shape()[3];
    if (transform.rank() != 2 || transform.shape()[1] != 6 || (transform.shape()[0] != batch && transform.shape()[0] != 1))
        context.fail("transform_matrix must be [" + std::to_string(batch) + ", 6] or [1, 6]");
    const std::int64_t outHeight = context.integer("output_height"), outWidth = context.integer("output_width");
    // gridPoint divides by these sizes, so zero has to be refused first.
    if (outHeight < 1 || outWidth < 1) context.fail("output_height and output_width must be positive");
    // The result's own grid in the coordinate space, which the transform maps into the input's.
    auto gridPoint = [&](std::int64_t i, std::int64_t size) -> double {
        const auto n = static_cast<double>(size), k = static_cast<double>(i);
        // The inverse of toPixel for the same size, so an identity transform with an unchanged
        // size samples each pixel at its own centre. For size 4 between -1 and 1 without
        // alignCorners, pixel 0 gives -0.75, and toPixel returns it to 0. With alignCorners a
        // single pixel has no spacing to divide by and sits at 0.
        switch (rules.coordinates) {
        case CoordinateMode::unnormalized: return k;
        case CoordinateMode::zeroToOne:
            return rules.alignCorners ? (size > 1 ? k / (n - 1.0) : 0.0) : (k + 0.5) / n;
        case CoordinateMode::minusOneToOne:
            return rules.alignCorners ? (size > 1 ? -1.0 + 2.0 * k / (n - 1.0) : 0.0) : (2.0 * k + 1.0) / n - 1.0;
        }
        return k;
    };
    Tensor out = floatResult(context, 0, {batch, channels, outHeight, outWidth});
    const FloatOperand image(x), matrix(transform);
    const std::int64_t plane = outHeight * outWidth;
    for (std::int64_t n = 0; n < batch; ++n) {
        // A [1, 6] transform serves every image of the batch.
        const float* m = matrix.data() + (transform.shape()[0] == 1 ? 0 : n * 6);
        for (std::int64_t r = 0; r < outHeight; ++r)
            for (std::int64_t c = 0; c < outWidth; ++c) {
                const double gx = gridPoint(c, outWidth), gy = gridPoint(r, outHeight);
                // The first three numbers give x and the last three give y. They map result to
                // input: with unnormalized coordinates, m[2] = 3 reads three pixels further right,
                // which moves the picture left.
                const double sx = m[0] * gx + m[1] * gy + m[2], sy = m[3] * gx + m[4] * gy + m[5];
                // The grid was built from the output size, but the mapped point is scaled by the
                // input's width and height.
                sample(rules, image.data() + n * channels * height * width, channels, height, width, toPixel(rules, sx, width),
                       toPixel(rules, sy, height), out.floats() + n * channels * plane + r * outWidth + c, plane);
            }
    }
    setFloatResult(context, 0, std::move(out));
}

// Where crop_resize samples a box [start, end] (pixel positions) for `out` results, per sampling
// mode: the grid of resize_bilinear over a box of end - start + 1 pixels, shifted to its start.
double boxPoint(const std::string& mode, double start, double end, std::int64_t at, std::int64_t out) {
    // Both ends count as pixels, so a box from 2 to 5 is 4 wide. For two results it is sampled at
    // 2 and 5 when corners are aligned, 2 and 4 by DEFAULT, 2.75 and 4.25 by OFFSET_CORNERS, and
    // 2.5 and 4.5 by UNALIGN_CORNERS.
    const double in = end - start + 1.0, n = static_cast<double>(out), i = static_cast<double>(at);
    double point = 0.0;
    if (mode == "STRICT_ALIGN_CORNERS" || mode == "ALIGN_CORNERS") {
        // A single result has no spacing to compute: the strict mode stays at the start of the
        // box, while ALIGN_CORNERS takes its middle.
        if (out > 1) point = i * (in - 1.0) / (n - 1.0);
        else if (mode == "ALIGN_CORNERS") point = (in - 1.0) / 2.0;
    } else if (mode == "DEFAULT") {
        if (out > 1) point = i * (in - in / n) / (n - 1.0);
    } else if (mode == "OFFSET_CORNERS") {
        // The lower limit of 1 keeps the samples spread over a pixel when the box is narrower than
        // that.
        const double delta = std::max(1.0, in - 1.0) / n;
        point = 0.5 * delta + i * delta;
    } else {  // UNALIGN_CORNERS
        const double spacing = in / n;
        point = i * spacing + 0.5 * spacing - 0.5;
    }
    return start + point;
}

// crop_resize: each box of x cropped and resized bilinearly to target_height x target_width.
// iOS15/16: roi [N, 1, 4 or 5, 1, 1] (5: the image index first), result [N, B, C, h, w] (each box
// on every image, or on its own image as [N, 1, C, h, w]); iOS17 on: boxes [N, 4] and
// box_indices, result [N, C, h, w]. Points outside the image take pad_value.
void runCropResize(OperationContext& context) {
    const Tensor& x = imageInput(context);
    const std::int64_t batch = x.shape()[0], channels = x.shape()[1], height = x.shape()[2], width = x.shape()[3];
    const std::int64_t outHeight = context.integer("target_height", 1), outWidth = context.integer("target_width", 1);
    if (outHeight < 1 || outWidth < 1) context.fail("target_height and target_width must be positive");
    const bool normalized = context.boolean("normalized_coordinates", false);
    const double spatialScale = context.number("spatial_scale", 1.0);
    const std::string boxMode = context.string("box_coordinate_mode", "CORNERS_HEIGHT_FIRST");
    const std::string sampling = context.string("sampling_mode", "DEFAULT");
    // Checked here because boxPoint treats any name it does not know as UNALIGN_CORNERS, and the
    // box decoding below likewise ends in a plain else.
    if (sampling != "DEFAULT" && sampling != "STRICT_ALIGN_CORNERS" && sampling != "ALIGN_CORNERS" &&
        sampling != "OFFSET_CORNERS" && sampling != "UNALIGN_CORNERS")
        context.fail("unknown sampling_mode \"" + sampling + "\"");
    if (boxMode != "CORNERS_HEIGHT_FIRST" && boxMode != "CORNERS_WIDTH_FIRST" && boxMode != "CENTER_SIZE_HEIGHT_FIRST" &&
        boxMode != "CENTER_SIZE_WIDTH_FIRST")
        context.fail("unknown box_coordinate_mode \"" + boxMode + "\"");
    const double padValue = context.number("pad_value", 0.0);

    // Per box: its four numbers and the images it crops.
    std::vector<std::array<double, 4>> boxes;
    // One list per box, in the same order as boxes. The lists settle how many crops are written,
    // so they have to agree with the result shape chosen below.
    std::vector<std::vector<std::int64_t>> images;
    bool perImageResult = false;  // iOS15/16 without an image index: [N, B, C, h, w]
    if (const Tensor* roi = context.find("roi")) {
        if (roi->rank() != 5 || roi->shape()[1] != 1 || (roi->shape()[2] != 4 && roi->shape()[2] != 5) ||
            roi->shape()[3] != 1 || roi->shape()[4] != 1)
            context.fail("roi must be [N, 1, 4, 1, 1] or [N, 1, 5, 1, 1]");
        const std::int64_t fields = roi->shape()[2];
        perImageResult = fields == 4;
        for (std::int64_t r = 0; r < roi->shape()[0]; ++r) {
            std::array<double, 4> box{};
            // The box is the last four fields, so the offset fields - 4 skips the image index when
            // there is one.
            for (int k = 0; k < 4; ++k) box[static_cast<std::size_t>(k)] = roi->number(r * fields + fields - 4 + k);
            boxes.push_back(box);
            if (fields == 5) {
                // The index is only range checked in the sampling loop, before it is used to reach
                // into the image.
                images.push_back({saturatingCast<std::int64_t>(roi->number(r * fields))});
            } else {
                images.emplace_back();
                for (std::int64_t b = 0; b < batch; ++b) images.back().push_back(b);
            }
        }
    } else {
        const Tensor& given = context.input("boxes");
        if (given.rank() != 2 || given.shape()[1] != 4) context.fail("boxes must be [N, 4]");
        const auto indices = context.integers("box_indices", {});
        if (!indices.empty() && static_cast<std::int64_t>(indices.size()) != given.shape()[0])
            context.fail("box_indices needs one entry per box");
        for (std::int64_t r = 0; r < given.shape()[0]; ++r) {
            boxes.push_back({given.number(r * 4), given.number(r * 4 + 1), given.number(r * 4 + 2), given.number(r * 4 + 3)});
            // Without box_indices box r crops image r, so having more boxes than images ends in
            // the failure below.
            images.push_back({indices.empty() ? r : indices[static_cast<std::size_t>(r)]});
        }
    }
    const auto boxCount = static_cast<std::int64_t>(boxes.size());
    const Shape shape = perImageResult ? Shape{boxCount, batch, channels, outHeight, outWidth}
                                       : context.has("roi") ? Shape{boxCount, 1, channels, outHeight, outWidth}
                                                            : Shape{boxCount, channels, outHeight, outWidth};
    Tensor out = floatResult(context, 0, shape);
    const FloatOperand image(x);
    // The defaults are bilinear and unnormalized; the box points are already pixel positions and
    // do not pass through toPixel.
    SamplingRules rules;
    rules.padding = Padding::constant;
    rules.paddingValue = static_cast<float>(padValue);
    const std::int64_t plane = outHeight * outWidth;
    // Moves on by one crop after each image of each box. That order, boxes outside and images
    // inside, is the row-major order of all three result shapes.
    float* target = out.floats();
    for (std::int64_t r = 0; r < boxCount; ++r) {
        auto box = boxes[static_cast<std::size_t>(r)];
        double y0, x0, y1, x1;
        // Every mode ends as two corners in pixel order, whichever axis came first. A centre of 5
        // with size 4 becomes 3 to 7.
        if (boxMode == "CORNERS_HEIGHT_FIRST") y0 = box[0], x0 = box[1], y1 = box[2], x1 = box[3];
        else if (boxMode == "CORNERS_WIDTH_FIRST") x0 = box[0], y0 = box[1], x1 = box[2], y1 = box[3];
        else if (boxMode == "CENTER_SIZE_HEIGHT_FIRST")
            y0 = box[0] - box[2] / 2, x0 = box[1] - box[3] / 2, y1 = box[0] + box[2] / 2, x1 = box[1] + box[3] / 2;
        else x0 = box[0] - box[2] / 2, y0 = box[1] - box[3] / 2, x1 = box[0] + box[2] / 2, y1 = box[1] + box[3] / 2;
        // Normalised coordinates span the image corner to corner.
        const double sy = (normalized ? static_cast<double>(height - 1) : 1.0) * spatialScale;
        // Normalized 0.5 in an image 5 wide becomes 0.5 * 4 = 2, the middle pixel. Scaling after
        // the corners are known lets sizes and centres scale alike.
        const double sx = (normalized ? static_cast<double>(width - 1) : 1.0) * spatialScale;
        y0 *= sy, y1 *= sy, x0 *= sx, x1 *= sx;
        for (std::int64_t n : images[static_cast<std::size_t>(r)]) {
            if (n < 0 || n >= batch) context.fail("box " + std::to_string(r) + " names image " + std::to_string(n) + " of " + std::to_string(batch));
            const float* source = image.data() + n * channels * height * width;
            for (std::int64_t i = 0; i < outHeight; ++i)
                for (std::int64_t j = 0; j < outWidth; ++j) {
                    const double px = boxPoint(sampling, x0, x1, j, outWidth), py = boxPoint(sampling, y0, y1, i, outHeight);
                    // A point outside the image takes the pad value whole, as crop_and_resize does.
                    if (px < 0.0 || px > static_cast<double>(width - 1) || py < 0.0 || py > static_cast<double>(height - 1)) {
                        // Without this test sample would blend padding with edge pixels for points
                        // just outside. A NaN point fails every comparison, goes on to sample and
                        // gets the pad value there.
                        for (std::int64_t c = 0; c < channels; ++c) target[c * plane + i * outWidth + j] = rules.paddingValue;
                        continue;
                    }
                    sample(rules, source, channels, height, width, px, py, target + i * outWidth + j, plane);
                }
            target += channels * plane;
        }
    }
    setFloatResult(context, 0, std::move(out));
}

}  // namespace

void registerResampleAffineOperations(OperationRegistry& registry) {
    registry.add("crop_resize", runCropResize);
    registry.add("resample", runResample);
    registry.add("affine", runAffine);
}

}  // namespace ml::mil::ops
