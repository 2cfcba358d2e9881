/*
 * Runs the embedding model over one shared waveform, once for each mask that is active enough.
 * getEmbeddings checks the masks, fills the waveform buffer a single time, then rewrites the mask
 * buffer in place before each prediction and collects row 0 of the output. tile stretches a short
 * clip and its masks by the same repetition, so repeated audio meets repeated mask frames. Skipped
 * masks and missing outputs still append a row, which keeps result i paired with mask i.
 */
#include "Sonvale/Diarizer/Extraction/EmbeddingExtractor.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "Sonvale/Shared/DiarizerError.hpp"
#include "Sonvale/Shared/Arrays/ZeroCopyDiarizerFeatureProvider.hpp"

namespace sonvale {
namespace {

// Repeats the first `filled` values of row[0 ..< length] end to end until the row is full:
// whole copies while they fit, then a partial one.
void tile(float* row, std::int64_t filled, std::int64_t length) {
    // The filled part doubles on each pass: 3 values in a row of 8 grow to 6, then to 8. count
    // never exceeds filled, so source and destination do not overlap, as memcpy requires. With
    // filled at 0 the loop must not start, since it would never advance.
    while (filled > 0 && filled < length) {
        const std::int64_t count = std::min(length - filled, filled);
        std::memcpy(row + filled, row, static_cast<std::size_t>(count) * sizeof(float));
        filled += count;
    }
}

// Takes the first `length` values in flat order, which are row 0 of a [3, 256] output. A shorter
// output leaves zeros at the end of the row.
std::vector<float> firstRow(const ml::MultiArray& output, std::int64_t length) {
    std::vector<float> row(static_cast<std::size_t>(length), 0.0f);
    const std::int64_t available = std::min(output.count(), length);
    // A block copy is valid only for float32 values without gaps; other layouts and types are read
    // one by one through floatValue.
    if (output.isContiguous() && output.dataType() == ml::MultiArrayDataType::float32) {
        std::memcpy(row.data(), output.data<float>(), static_cast<std::size_t>(available) * sizeof(float));
    } else {
        for (std::int64_t i = 0; i < available; ++i) row[static_cast<std::size_t>(i)] = output.floatValue(i);
    }
    return row;
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(ml::Model embeddingModel) : wespeakerModel(std::move(embeddingModel)) {
    logger.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) {
    std::vector<std::vector<float>> embeddings;
    if (masks.empty()) return embeddings;
    const auto maskLength = static_cast<std::int64_t>(masks.front().size());
    // Equal lengths are a memory rule too: the loop below copies validFrames values, derived from
    // the first mask's length, out of each mask.
    for (std::size_t i = 1; i < masks.size(); ++i) {
        if (static_cast<std::int64_t>(masks[i].size()) != maskLength) {
            throw DiarizerError::processingFailed("Mask " + std::to_string(i) + " has " +
                                                  std::to_string(masks[i].size()) + " values where the first has " +
                                                  std::to_string(maskLength));
        }
    }

    const ml::MultiArray waveform =
        memoryOptimizer.createAlignedArray({batchRows, windowSamples}, ml::MultiArrayDataType::float32);
    const ml::MultiArray maskBuffer =
        memoryOptimizer.createAlignedArray({batchRows, maskLength}, ml::MultiArrayDataType::float32);

    // The waveform is filled once per call: a clip longer than one window spills into the
    // other rows, a shorter one is repeated until row 0 is full.
    const auto sampleCount = static_cast<std::int64_t>(audio.size());
    const std::int64_t copied = std::min(sampleCount, batchRows * windowSamples);
    float* samples = waveform.data<float>();
    if (copied > 0) std::memcpy(samples, audio.data(), static_cast<std::size_t>(copied) * sizeof(float));
    tile(samples, copied, windowSamples);

    // Mask frames the clip covers, rounded half up.
    const std::int64_t validFrames = std::min(maskLength, (maskLength * sampleCount + windowSamples / 2) / windowSamples);

    // Built once, ahead of the loop that writes each mask through maskRow, so the predictions
    // depend on inputs sharing maskBuffer's storage.
    const ZeroCopyDiarizerFeatureProvider inputs(
        {{"waveform", ml::FeatureValue(waveform)}, {"mask", ml::FeatureValue(maskBuffer)}});
    float* maskRow = maskBuffer.data<float>();
    for (const auto& mask : masks) {
        const float activity = std::accumulate(mask.begin(), mask.end(), 0.0f);
        if (activity < minActivityThreshold) {
            embeddings.emplace_back(static_cast<std::size_t>(embeddingDimension), 0.0f);
            continue;
        }
        // Keeps the weights of rows 1 and 2 at zero, and those of row 0 when validFrames is 0,
        // where neither the copy nor tile writes anything.
        std::fill(maskRow, maskRow + batchRows * maskLength, 0.0f);
        if (validFrames > 0) std::memcpy(maskRow, mask.data(), static_cast<std::size_t>(validFrames) * sizeof(float));
        // Example: a clip of 80000 samples with 589 mask frames gives (589 × 80000 + 80000) /
        // 160000 = 295 valid frames; tile then copies the first 294 of them behind.
        tile(maskRow, validFrames, maskLength);

        const auto output = wespeakerModel.prediction(inputs);
        const auto feature = output.featureValue("embedding");
        const ml::MultiArray* embedding = feature ? feature->multiArrayPointer() : nullptr;
        if (embedding && *embedding) {
            embeddings.push_back(firstRow(*embedding, embeddingDimension));
        } else {
            embeddings.emplace_back(static_cast<std::size_t>(embeddingDimension), 0.0f);
        }
    }
    return embeddings;
}

}  // namespace sonvale
