#pragma once
// The embedding stage of the whole-file diarizer. Construction reads the filter-bank (FBANK)
// and embedding models' descriptions once and settles feature shapes, sample and frame
// counts and the batch limit. Extraction then turns every (window, local speaker) pair with
// activity into a mask of frame weights, runs FBANK on batches of windows, the embedding
// model once per accepted mask and the PLDA projection on batches of embeddings, and returns
// TimedEmbedding records in window-then-speaker order.
//
// A value: copies share the models, the PLDA transform and the buffer pool. One extraction
// runs on the calling thread; everything it builds is local to the call.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Sonvale/Diarizer/Offline/Core/SegmentationOutput.hpp"
#include "Sonvale/Diarizer/Offline/Core/TimedEmbedding.hpp"
#include "Sonvale/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Sonvale/Diarizer/Offline/Segmentation/SegmentationChunk.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/Arrays/ANEMemoryOptimizer.hpp"
#include "Sonvale/Shared/AsyncStream.hpp"
#include "Sonvale/Shared/Audio/StreamingAudioSampleSource.hpp"

namespace sonvale {

/// One window waiting in the FBANK queue.
struct OfflineChunkBatchInfo {
    std::int64_t chunkIndex = 0;
    double chunkOffsetSeconds = 0;  // effective offset
    double frameDuration = 0;       // effective frame duration
    std::vector<std::vector<float>> speakerWeights;
};

class OfflineEmbeddingExtractor {
public:
    /// A frame weight counts as active above this value.
    static constexpr float activityThreshold = 0.001f;
    /// Frames of a 10 s window in the segmentation: the weights length when the embedding
    /// model does not say.
    static constexpr std::int64_t defaultWeightFrames = 589;
    static constexpr std::int64_t maxModelBatch = 32;

    /// Settles names and shapes from the models' descriptions. A missing feature is a fault
    /// of the model files: it is logged and thrown as OfflineDiarizationError.modelNotLoaded
    /// with its message (only the first one found); a window whose sample count is not a
    /// finite 64-bit number is invalidConfiguration. No extractor exists after a failure.
    OfflineEmbeddingExtractor(ml::Model fbankModel, ml::Model embeddingModel, PLDATransform pldaTransform,
                              OfflineDiarizerConfig config);

    /// Consumes the stream until it ends (its error is rethrown). Throws CancellationError
    /// when a stop is requested, DiarizerError.memoryAllocationFailed when an FBANK input
    /// cannot be had, OfflineDiarizationError.processingFailed for model answers that do not
    /// fit, and the models', the source's and the PLDA transform's errors unchanged.
    std::vector<TimedEmbedding> extractEmbeddings(const StreamingAudioSampleSource& audioSource,
                                                  const AsyncStream<SegmentationChunk>& segmentationStream,
                                                  std::stop_token stop = {}) const;
    /// Feeds a finished segmentation's windows through the streaming form.
    std::vector<TimedEmbedding> extractEmbeddings(const StreamingAudioSampleSource& audioSource,
                                                  const SegmentationOutput& segmentation,
                                                  std::stop_token stop = {}) const;
    std::vector<TimedEmbedding> extractEmbeddings(const std::vector<float>& audio,
                                                  const SegmentationOutput& segmentation,
                                                  std::stop_token stop = {}) const;

    /// Writes "[Profiling] " + message + line feed to standard error; a failed write is
    /// logged as a warning.
    static void emitProfileLog(std::string_view message);

    // Settled at construction.
    const ml::Shape& fbankInputShape() const { return fbankInputShape_; }
    const ml::Shape& weightInputShape() const { return weightInputShape_; }
    std::int64_t audioSampleCount() const { return audioSampleCount_; }
    std::int64_t weightFrameCount() const { return weightFrameCount_; }
    std::int64_t modelBatchLimit() const { return modelBatchLimit_; }

    // Shape rules, pure.
    /// The declared shape's last entry when at least 1, else the one before it when at least
    /// 1, else the fallback (also for no constraint or an empty shape).
    static std::int64_t resolveElementCount(const ml::MultiArrayConstraint* constraint, std::int64_t fallback);
    /// Rank the constraint implies: its first enumerated shape's, the declared shape's, or
    /// the number of size ranges (0 when none).
    static std::int64_t dimensionHint(const ml::MultiArrayConstraint& constraint);
    /// The first enumerated shape, else the declared shape, else the ranges' lower bounds,
    /// else the fallback, each entry below 1 replaced from the fallback (at least 1).
    static ml::Shape sanitizedShape(const ml::MultiArrayConstraint& constraint, const ml::Shape& fallback);
    static ml::Shape sanitizedShape(const ml::Shape& shape, const ml::Shape& fallback);

private:
    std::vector<ml::MultiArray> runFbankBatch(const std::vector<ml::MultiArray>& audioArrays) const;
    ml::MultiArray runFbankModel(const ml::MultiArray& audioArray) const;
    ml::MultiArray prepareWeightsInput(const std::vector<float>& weights) const;
    std::vector<float> runEmbeddingModel(const ml::MultiArray& fbankFeatures, const ml::MultiArray& weightsArray) const;
    void performEmbeddingWarmup() const;

    ml::Model fbankModel;
    ml::Model embeddingModel;
    PLDATransform pldaTransform;
    OfflineDiarizerConfig config;
    AppLogger logger;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
    std::string fbankInputName = "audio";
    std::string fbankOutputName = "fbank_features";
    std::string fbankFeatureName = "fbank_features";
    std::string weightInputName = "weights";
    ml::Shape fbankInputShape_;
    ml::Shape weightInputShape_;
    std::int64_t audioSampleCount_ = 1;
    std::int64_t weightFrameCount_ = 1;
    std::int64_t modelBatchLimit_ = 1;
    std::int64_t windowSamples_ = 1;
    std::string embeddingOutputName = "embedding";
};

}  // namespace sonvale
