/*
 * Fills, copies and checks the diarizer's settings, and derives window and step lengths in samples
 * from them. Construction and the two withSpeakers overloads accept any value; validate() is where
 * bad ones are rejected, by throwing on the first rule that fails. The two sample counts can be
 * asked of an unvalidated configuration, because their conversion saturates instead of
 * overflowing. validate() itself uses samplesPerWindow(), so its rules and the derived count share
 * one rounding.
 */
#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"

#include <cmath>
#include <limits>

#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"
#include "Platform/Numeric/WholeNumbers.hpp"

namespace sonvale {

namespace {

constexpr double sqrtTwo = 1.4142135623730951;
// The PLDA projection model takes at most this many rows per call.
constexpr std::int64_t pldaBatchLimit = 32;

// Truncation toward zero that saturates instead of overflowing; NaN gives 0.
std::int64_t truncatedCount(double product) {
    // Casting a double outside the int64 range is undefined behaviour in C++, so the range is
    // tested before the cast.
    if (numeric::truncatesToInt64(product)) return static_cast<std::int64_t>(product);
    if (std::isnan(product)) return 0;
    // NaN has to be gone by this point: it compares false with 0 and would otherwise come out as
    // the minimum. What remains is an infinity or a finite product too large for int64, and its
    // sign picks the limit.
    return product > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Only builds the error; the caller has to throw it.
OfflineDiarizationError invalid(std::string message) {
    return OfflineDiarizationError::invalidConfiguration(std::move(message));
}

}  // namespace

OfflineDiarizerConfig::OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering,
                                             VBx vbx, PostProcessing postProcessing, Export exportSettings)
    : segmentation(segmentation),
      embedding(embedding),
      clustering(std::move(clustering)),
      vbx(vbx),
      postProcessing(postProcessing),
      export_(std::move(exportSettings)) {}

// The groups start from their in-class defaults and are then overwritten field by field, so a
// setting added to FlatSettings but not copied here would silently keep its default.
OfflineDiarizerConfig::OfflineDiarizerConfig(const FlatSettings& settings) {
    clustering.threshold = settings.clusteringThreshold;
    // Fa and Fb belong to the clustering group; the vbx group holds just the iteration limit and
    // the tolerance.
    clustering.warmStartFa = settings.Fa;
    clustering.warmStartFb = settings.Fb;
    segmentation.windowDurationSeconds = settings.windowDuration;
    segmentation.sampleRate = settings.sampleRate;
    segmentation.stepRatio = settings.segmentationStepRatio;
    embedding.batchSize = settings.embeddingBatchSize;
    embedding.excludeOverlap = settings.embeddingExcludeOverlap;
    embedding.minSegmentDurationSeconds = settings.minSegmentDuration;
    postProcessing.minGapDurationSeconds = settings.minGapDuration;
    postProcessing.exclusiveSegments = settings.exclusiveSegments;
    segmentation.speechOnsetThreshold = settings.speechOnsetThreshold;
    segmentation.speechOffsetThreshold = settings.speechOffsetThreshold;
    segmentation.minDurationOn = settings.segmentationMinDurationOn;
    segmentation.minDurationOff = settings.segmentationMinDurationOff;
    vbx.maxIterations = settings.maxVBxIterations;
    vbx.convergenceTolerance = settings.convergenceTolerance;
    export_.embeddingsPath = settings.embeddingExportPath;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<std::int64_t> min,
                                                          std::optional<std::int64_t> max) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.minSpeakers = min;
    copy.clustering.maxSpeakers = max;
    // An exact count inherited from this configuration must not survive beside the new bounds.
    // Passing nullopt for both therefore yields a copy with no speaker constraint at all.
    copy.clustering.numSpeakers.reset();
    return copy;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::int64_t exactly) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.numSpeakers = exactly;
    // Bounds set earlier are dropped, so the copy cannot hold a range that contradicts the exact
    // count.
    copy.clustering.minSpeakers.reset();
    copy.clustering.maxSpeakers.reset();
    return copy;
}

std::int64_t OfflineDiarizerConfig::samplesPerWindow() const {
    // With the defaults, 10.0 s × 16000 Hz gives 160000 samples.
    return truncatedCount(segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate));
}

std::int64_t OfflineDiarizerConfig::samplesPerStep() const {
    // The ratio is applied to the already truncated window, not to the duration in seconds: the
    // defaults give 0.2 × 160000 = 32000 samples.
    const std::int64_t step = truncatedCount(segmentation.stepRatio * static_cast<double>(samplesPerWindow()));
    // A tiny window can truncate to a step of zero, which would never advance: 4 samples × 0.2 =
    // 0.8 becomes 0 and is raised to 1. Negative products end up at 1 as well.
    return step < 1 ? 1 : step;
}

void OfflineDiarizerConfig::validate() const {
    // Written as "passes when" so that a NaN fails every rule it meets.
    const double threshold = clustering.threshold;
    // Zero is excluded, while the upper limit itself is allowed.
    if (!(threshold > 0 && threshold <= sqrtTwo)) {
        throw invalid("clustering.threshold must be within (0, sqrt(2)], got " + shortestString(threshold));
    }
    if (!(clustering.warmStartFa > 0 && clustering.warmStartFb > 0)) {
        throw invalid("clustering warm-start Fa/Fb must be positive (Fa=" + shortestString(clustering.warmStartFa) +
                      ", Fb=" + shortestString(clustering.warmStartFb) + ")");
    }
    const double window = segmentation.windowDurationSeconds;
    if (!(window > 0)) {
        throw invalid("segmentation.windowDurationSeconds must be positive, got " + shortestString(window));
    }
    if (!(segmentation.sampleRate >= 1)) throw invalid("sampleRate must be positive");
    // A window must hold at least one whole sample and its length must be a sample count;
    // otherwise every later stage would work on empty or undefined windows.
    const double windowProduct = window * static_cast<double>(segmentation.sampleRate);
    // An infinite duration passes the positive test above and is stopped here. This rule must come
    // before the next one, because samplesPerWindow() would saturate such a product to the int64
    // maximum and the window would look long enough.
    if (!numeric::truncatesToInt64(windowProduct)) {
        throw invalid("segmentation window of " + shortestString(window) + " s at " +
                      std::to_string(segmentation.sampleRate) + " Hz does not fit a sample count");
    }
    // A positive duration can still be shorter than one sample: 0.00005 s at 16000 Hz is 0.8,
    // which truncates to 0.
    if (samplesPerWindow() < 1) {
        throw invalid("segmentation window of " + shortestString(window) + " s at " +
                      std::to_string(segmentation.sampleRate) + " Hz holds no whole sample");
    }
    // At 1 the windows lie end to end; a larger ratio would leave samples between two windows that
    // neither covers.
    if (!(segmentation.stepRatio > 0 && segmentation.stepRatio <= 1)) {
        throw invalid("segmentation.stepRatio must be within (0, 1], got " + shortestString(segmentation.stepRatio));
    }
    if (!(embedding.batchSize >= 1)) {
        throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be > 0");
    }
    // The message spells out 32 as text, so it has to be changed together with pldaBatchLimit.
    if (!(embedding.batchSize <= pldaBatchLimit)) {
        throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    }
    if (!(vbx.maxIterations >= 1)) {
        throw invalid("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
    }
    if (!(vbx.convergenceTolerance > 0)) throw invalid("convergenceTolerance must be positive");
    // Zero is accepted for this and the next three durations, unlike the window length.
    if (!(embedding.minSegmentDurationSeconds >= 0)) throw invalid("embedding.minSegmentDuration must be >= 0");
    if (!(postProcessing.minGapDurationSeconds >= 0)) throw invalid("minGapDuration must be >= 0");
    if (!(segmentation.minDurationOn >= 0)) throw invalid("segmentation.minDurationOn must be >= 0");
    if (!(segmentation.minDurationOff >= 0)) throw invalid("segmentation.minDurationOff must be >= 0");
    const float onset = segmentation.speechOnsetThreshold;
    if (!(onset >= 0 && onset <= 1)) {
        throw invalid("speechOnsetThreshold must be within [0, 1], got " + shortestString(onset));
    }
    const float offset = segmentation.speechOffsetThreshold;
    // The offset is held against the onset rather than 1, and since the onset has already passed
    // its own check, the offset is at most 1 too. With an onset of 0.5, an offset of 0.5 passes
    // and 0.6 is rejected.
    if (!(offset >= 0 && offset <= onset)) {
        throw invalid("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " + shortestString(offset));
    }
}

}  // namespace sonvale
