#pragma once
// Runs the segmentation model on one window of 16 kHz audio and turns its per-frame
// powerset scores into three speaker tracks of 0s and 1s: for each frame, which of up to
// three local speakers (speakers of this window only) are talking.
//
// Model contract: input "audio" float32 [1, 1, chunkSize]; output "segments" float32
// [batch, frames, 7], one score per powerset class (only compared with each other, so
// log-probabilities and probabilities decode alike). Class k → active speakers:
// 0 none, 1 {0}, 2 {1}, 3 {2}, 4 {0,1}, 5 {0,2}, 6 {1,2}.

#include <span>
#include <vector>

#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/Arrays/ANEMemoryOptimizer.hpp"

namespace sonvale {

class SegmentationProcessor {
public:
    /// [batch][frame][speaker], values 0 or 1; one batch entry.
    using Segments = std::vector<std::vector<std::vector<float>>>;

    struct Result {
        Segments segments;
        /// The model's output; its "segments" feature holds the raw class scores.
        ml::DictionaryFeatureProvider featureProvider;
    };

    /// Local speakers per window, and powerset classes of the model.
    static constexpr int speakerCount = 3;
    static constexpr int powersetClassCount = 7;

    SegmentationProcessor() = default;

    /// The first chunkSize samples (zero-padded at the end when shorter) through the model,
    /// decoded by a hard arg-max per frame (ties to the lowest class). Throws
    /// DiarizerError (memoryAllocationFailed; processingFailed when the output lacks
    /// "segments" or it is not [batch, frames, 7] with at least one batch item) and the
    /// model's own errors.
    Result getSegments(std::span<const float> audioChunk, const ml::Model& segmentationModel,
                       std::int64_t chunkSize) const;

    /// The decoding alone: one frame's class scores to its three speaker values.
    static void decodeFrame(std::span<const float> classScores, std::span<float, speakerCount> speakers);

private:
    AppLogger logger{"Segmentation"};
    mutable ANEMemoryOptimizer memoryOptimizer;
};

}  // namespace sonvale
