#pragma once
// Turns a window of audio and per-frame speaker masks into one 256-value speaker embedding
// per mask with the embedding model.
//
// Model contract: inputs "waveform" float32 [3, 160000] and "mask" float32 [3, maskLength]
// (one weight per segmentation frame); output "embedding" float32 [3, 256]. Only row 0 is
// used: the audio and the current mask go there and only output row 0 is read, so each
// mask costs one prediction.

#include <cstdint>
#include <span>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/Arrays/ANEMemoryOptimizer.hpp"

namespace sonvale {

class EmbeddingExtractor {
public:
    /// Samples of one model window (10 s at 16 kHz), rows of the model's batch, and the
    /// embedding length.
    static constexpr std::int64_t windowSamples = 160000;
    static constexpr std::int64_t batchRows = 3;
    static constexpr std::int64_t embeddingDimension = 256;

    explicit EmbeddingExtractor(ml::Model embeddingModel);

    /// One embedding per mask, in mask order, as the model gives it (not normalised). A mask
    /// whose sum is below minActivityThreshold gets 256 zeros without a prediction, as does
    /// a prediction without an "embedding" output. A clip shorter than a window is repeated
    /// end to end to fill it, and each mask's frames that the clip covers are repeated the
    /// same way. Every mask must have the first mask's length (DiarizerError
    /// processingFailed otherwise). Throws DiarizerError (memoryAllocationFailed) and the
    /// model's own errors; nothing is returned then.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                  const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold);

private:
    ml::Model wespeakerModel;
    AppLogger logger{"EmbeddingExtractor"};
    ANEMemoryOptimizer memoryOptimizer;
};

}  // namespace sonvale
