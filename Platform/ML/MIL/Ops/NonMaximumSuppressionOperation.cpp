// non_maximum_suppression: boxes [B, N, 4] as (centre x, centre y, width, height) with scores
// [B, N, K]. A box's score is its best class's; boxes are taken best first, each kept unless its
// intersection over union with a box already kept passes iou_threshold (with per-class
// suppression, only boxes of the same best class suppress each other). Results: the kept boxes,
// their scores, their indices and their count, padded to max_boxes with zeros (indices -1).

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "Platform/ML/MIL/Ops/OperationSupport.hpp"

namespace ml::mil::ops {

namespace {

// Performs greedy non-maximum suppression for each batch entry on its own, using intersection over
// union as the overlap measure. For each entry, every box is reduced to its best class and score,
// the box indices are sorted by that score, and a single pass builds the list of kept boxes,
// comparing each candidate only with those already in it. The kept list then drives the copying
// into the four results, where row j of each is the j-th best survivor. Rows past the end of the
// list are never written, so the fill values set beforehand are what pads the results.
double intersectionOverUnion(const float* a, const float* b) {
    // Turns centre and size into edges; dividing by 2.0 moves the arithmetic to double.
    auto edges = [](const float* box, double& x0, double& y0, double& x1, double& y1) {
        x0 = box[0] - box[2] / 2.0;
        x1 = box[0] + box[2] / 2.0;
        y0 = box[1] - box[3] / 2.0;
        y1 = box[1] + box[3] / 2.0;
    };
    double ax0, ay0, ax1, ay1, bx0, by0, bx1, by1;
    edges(a, ax0, ay0, ax1, ay1);
    edges(b, bx0, by0, bx1, by1);
    // Clamping at zero matters for boxes that do not meet: their overlap comes out negative, and
    // two negative sides would multiply to a positive area.
    const double w = std::max(0.0, std::min(ax1, bx1) - std::max(ax0, bx0));
    const double h = std::max(0.0, std::min(ay1, by1) - std::max(ay0, by0));
    const double inter = w * h;
    // The shared area is in both boxes, so it is taken off once. Two 2 x 2 boxes centred at (0, 0)
    // and (1, 0) share 1 x 2 = 2, their union is 4 + 4 - 2 = 6, and the ratio is 1/3.
    const double unionArea = (ax1 - ax0) * (ay1 - ay0) + (bx1 - bx0) * (by1 - by0) - inter;
    // Two boxes without area have a union of 0; they count as not overlapping instead of dividing
    // by zero.
    return unionArea > 0.0 ? inter / unionArea : 0.0;
}

void runNonMaximumSuppression(OperationContext& context) {
    const Tensor& boxesTensor = context.input("boxes");
    const Tensor& scoresTensor = context.input("scores");
    if (boxesTensor.rank() != 3 || boxesTensor.shape()[2] != 4) context.fail("boxes must be [B, N, 4]");
    const std::int64_t batch = boxesTensor.shape()[0], count = boxesTensor.shape()[1];
    if (scoresTensor.rank() != 3 || scoresTensor.shape()[0] != batch || scoresTensor.shape()[1] != count)
        context.fail("scores must be [" + std::to_string(batch) + ", " + std::to_string(count) + ", K]");
    const std::int64_t classes = scoresTensor.shape()[2];
    const double iouThreshold = context.number("iou_threshold");
    // iOS17 dropped score_threshold: every box takes part.
    const double scoreThreshold = context.number("score_threshold", -std::numeric_limits<double>::infinity());
    const std::int64_t maxBoxes = context.integer("max_boxes");
    if (maxBoxes < 1) context.fail("max_boxes must be positive");
    const bool perClass = context.boolean("per_class_suppression", false);
    const FloatOperand boxes(boxesTensor), scores(scoresTensor);

    // Made with makeOutput because only the rows of kept boxes are written below; the padding rows
    // rely on starting at zero.
    Tensor outBoxes = context.makeOutput(0, {batch, maxBoxes, 4});
    Tensor outScores = context.makeOutput(1, {batch, maxBoxes, classes});
    if (outBoxes.kind() != StorageKind::float32 || outScores.kind() != StorageKind::float32)
        context.fail("the boxes and scores results must be float tensors");
    // Both are filled for the whole batch first and stored after the loop; slots that no kept box
    // claims remain -1.
    std::vector<std::int32_t> indices(static_cast<std::size_t>(batch * maxBoxes), -1), counts(static_cast<std::size_t>(batch), 0);
    for (std::int64_t b = 0; b < batch; ++b) {
        std::vector<double> best(static_cast<std::size_t>(count));
        std::vector<std::int64_t> bestClass(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i) {
            const float* s = scores.data() + (b * count + i) * classes;
            // Among equal scores max_element returns the first, so the lowest class index wins a
            // tie.
            const auto top = std::max_element(s, s + classes);
            // With no classes the range is empty and `top` must not be dereferenced; the box then
            // scores 0 with class 0.
            best[static_cast<std::size_t>(i)] = classes == 0 ? 0.0 : *top;
            bestClass[static_cast<std::size_t>(i)] = top - s;
        }
        std::vector<std::int64_t> order(static_cast<std::size_t>(count));
        std::iota(order.begin(), order.end(), 0);
        // Sorts indices rather than boxes, best first. Stability settles ties by input position,
        // so the lower index is considered first.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::int64_t l, std::int64_t r) { return best[static_cast<std::size_t>(l)] > best[static_cast<std::size_t>(r)]; });
        std::vector<std::int64_t> kept;
        for (std::int64_t i : order) {
            // Stopping at max_boxes loses nothing better, as the boxes still to come score no
            // higher than those kept.
            if (static_cast<std::int64_t>(kept.size()) == maxBoxes) break;
            // The comparison is strict: a box scoring exactly the threshold takes no part.
            if (!(best[static_cast<std::size_t>(i)] > scoreThreshold)) continue;
            const float* box = boxes.data() + (b * count + i) * 4;
            bool suppressed = false;
            // Suppressed boxes do not suppress others. If A removes B, and C overlaps B but not A,
            // C is still kept.
            for (std::int64_t k : kept) {
                if (perClass && bestClass[static_cast<std::size_t>(k)] != bestClass[static_cast<std::size_t>(i)]) continue;
                // An overlap equal to the threshold is allowed; with the 1/3 example, a threshold
                // of 0.3 drops the second box and 0.5 keeps it.
                if (intersectionOverUnion(box, boxes.data() + (b * count + k) * 4) > iouThreshold) {
                    suppressed = true;
                    break;
                }
            }
            if (!suppressed) kept.push_back(i);
        }
        for (std::size_t j = 0; j < kept.size(); ++j) {
            const std::int64_t i = kept[j];
            std::copy_n(boxes.data() + (b * count + i) * 4, 4, outBoxes.floats() + (b * maxBoxes + static_cast<std::int64_t>(j)) * 4);
            std::copy_n(scores.data() + (b * count + i) * classes, classes,
                        outScores.floats() + (b * maxBoxes + static_cast<std::int64_t>(j)) * classes);
            // The index counts within this batch entry, from 0 to N - 1, and is not offset by b.
            indices[static_cast<std::size_t>(b * maxBoxes) + j] = static_cast<std::int32_t>(i);
        }
        counts[static_cast<std::size_t>(b)] = static_cast<std::int32_t>(kept.size());
    }
    Tensor outIndices = context.makeOutput(2, {batch, maxBoxes});
    storeIntegers(outIndices, indices.data());
    Tensor outCounts = context.makeOutput(3, {batch});
    storeIntegers(outCounts, counts.data());
    context.setOutput(0, std::move(outBoxes));
    context.setOutput(1, std::move(outScores));
    context.setOutput(2, std::move(outIndices));
    context.setOutput(3, std::move(outCounts));
}

}  // namespace

void registerNonMaximumSuppressionOperation(OperationRegistry& registry) {
    registry.add("non_maximum_suppression", runNonMaximumSuppression);
}

}  // namespace ml::mil::ops
