#pragma once
// The chunk iterator of whole-recording diarization: the recording's mel frames, cut into
// cores with their left and right context. Only chunks with their full right context are
// delivered; the mel frames after the last one are dropped.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Sonvale/Diarizer/Core/SortformerConfig.hpp"

namespace sonvale {

class NeMoMelSpectrogram;

/// Throws SortformerError.configurationError unless the configuration's chunks can be cut:
/// a core of at least one frame and contexts of zero frames or more. A negative context
/// would index in front of (or past) the buffered mel frames, an empty core never advances.
void requireCuttableChunks(const SortformerConfig& config);

struct SortformerFeatureLoader {
    struct Chunk {
        std::vector<float> chunkFeatures;  // mel frames from the left context to the right context
        std::int64_t chunkLength = 0;      // valid mel frames
        std::int64_t leftOffset = 0;       // mel frames of left context
        std::int64_t rightOffset = 0;      // mel frames of right context
    };

    std::int64_t numChunks = 0;     // chunks next() delivers
    std::int64_t lc = 0;            // left context, mel frames
    std::int64_t rc = 0;            // right context, mel frames
    std::int64_t chunkLen = 0;      // core, mel frames
    std::int64_t melFeatures = 0;   // mel bands per frame
    std::vector<float> featSeq;     // the recording's mel frames, frame-major
    std::int64_t featLength = 0;    // mel length reported by the front end
    std::int64_t featSeqLength = 0; // frame count reported by the front end
    std::int64_t startFeat = 0;     // first core mel frame of the next chunk
    std::int64_t endFeat = 0;       // end of the last core

    /// Computes the recording's mel frames with a new front end (no pre-emphasis carry).
    /// Throws as requireCuttableChunks.
    SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);
    /// The same with a front end the caller owns (it keeps no state between calls).
    SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio,
                            NeMoMelSpectrogram& melSpectrogram);

    std::optional<Chunk> next();
};

}  // namespace sonvale
