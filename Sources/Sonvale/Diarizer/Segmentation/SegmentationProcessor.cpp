/*
 * Feeds one audio window to the segmentation model and decodes its class scores into per-speaker
 * activity. getSegments copies the samples into a zero-padded input array, runs the prediction,
 * validates the output's shape and passes one row of scores per frame to decodeFrame. That
 * function picks the best class and looks up its speakers in the activeSpeakers table. The result
 * carries both the decoded tracks and the model's output.
 */
#include "Sonvale/Diarizer/Segmentation/SegmentationProcessor.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "Sonvale/Shared/DiarizerError.hpp"
#include "Sonvale/Shared/Arrays/ZeroCopyDiarizerFeatureProvider.hpp"

namespace sonvale {
namespace {

// Which local speakers each powerset class makes active.
constexpr std::array<std::array<bool, 3>, 7> activeSpeakers{{
    {false, false, false},
    {true, false, false},
    {false, true, false},
    {false, false, true},
    {true, true, false},
    {true, false, true},
    {false, true, true},
}};

}  // namespace

// Expects at most seven scores, since the winning index selects a table row. If index 5 scores
// highest, the speakers become 1, 0, 1.
void SegmentationProcessor::decodeFrame(std::span<const float> classScores, std::span<float, speakerCount> speakers) {
    std::fill(speakers.begin(), speakers.end(), 0.0f);
    // Index 0 is taken as the starting best without a look, so an empty row has to leave here,
    // with the speakers already cleared to silence.
    if (classScores.empty()) return;
    // The first of equal maxima wins: a later score replaces the best only when larger.
    std::size_t best = 0;
    for (std::size_t k = 1; k < classScores.size(); ++k) {
        if (classScores[k] > classScores[best]) best = k;
    }
    for (int s = 0; s < speakerCount; ++s) {
        if (activeSpeakers[best][static_cast<std::size_t>(s)]) speakers[static_cast<std::size_t>(s)] = 1.0f;
    }
}

SegmentationProcessor::Result SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                                 const ml::Model& segmentationModel,
                                                                 std::int64_t chunkSize) const {
    const ml::MultiArray input =
        memoryOptimizer.createAlignedArray({1, 1, chunkSize}, ml::MultiArrayDataType::float32);
    // Clamping at 0 before the cast keeps a negative chunkSize from becoming a huge unsigned
    // count. With chunkSize 160000 and 48000 samples, 48000 are copied and 112000 zeros follow.
    const std::size_t copied = std::min(audioChunk.size(), static_cast<std::size_t>(std::max<std::int64_t>(chunkSize, 0)));
    if (copied > 0) std::memcpy(input.data<float>(), audioChunk.data(), copied * sizeof(float));  // the rest stays 0

    const ZeroCopyDiarizerFeatureProvider inputs({{"audio", ml::FeatureValue(input)}});
    ml::DictionaryFeatureProvider output = segmentationModel.prediction(inputs);

    const auto feature = output.featureValue("segments");
    const ml::MultiArray* scores = feature ? feature->multiArrayPointer() : nullptr;
    if (!scores || !*scores) throw DiarizerError::processingFailed("Missing segments output from segmentation model");
    const ml::Shape& shape = scores->shape();
    // The decoding table knows seven classes; another layout would be read as garbage.
    if (shape.size() != 3 || shape[0] < 1 || shape[2] != powersetClassCount) {
        throw DiarizerError::processingFailed("Unexpected segments output shape " + ml::MultiArray::shapeText(shape) +
                                              " from segmentation model");
    }
    const std::int64_t frames = shape[1];
    const std::int64_t classes = shape[2];

    // Contiguous float32 scores are read in place; any other layout or type through its
    // logical elements.
    std::vector<float> converted;
    const float* values = nullptr;
    if (scores->isContiguous() && scores->dataType() == ml::MultiArrayDataType::float32) {
        values = scores->data<float>();
    } else {
        // converted is declared outside this branch because values points into it until the
        // decoding loop ends.
        converted = scores->toFloatVector();
        values = converted.data();
    }

    Segments segments(1, std::vector<std::vector<float>>(static_cast<std::size_t>(frames),
                                                         std::vector<float>(speakerCount, 0.0f)));
    // Rows lie back to back, so frame 2 starts at value 14. Just the first batch item is decoded,
    // matching the single entry in segments.
    for (std::int64_t f = 0; f < frames; ++f) {
        std::array<float, speakerCount> speakers{};
        decodeFrame(std::span<const float>(values + f * classes, static_cast<std::size_t>(classes)), speakers);
        std::copy(speakers.begin(), speakers.end(), segments[0][static_cast<std::size_t>(f)].begin());
    }
    // output is moved after the last read through values, which may point into the model's own
    // array; segments holds separate copies.
    return Result{std::move(segments), std::move(output)};
}

}  // namespace sonvale
