#pragma once
// The first stage of the whole-file diarizer: slides a window over the recording, runs the
// powerset segmentation model on batches of up to 32 windows, turns every frame's class
// scores into log-probabilities and the activity of three local speakers, and hands each
// finished window at once to a handler. Long files are read window by window through a
// sample source and never held whole.
//
// One call at a time per processor: its pooled input buffers are written without a lock.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Sonvale/Diarizer/Offline/Core/SegmentationOutput.hpp"
#include "Sonvale/Diarizer/Offline/Segmentation/SegmentationChunk.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/Arrays/ANEMemoryOptimizer.hpp"
#include "Sonvale/Shared/Audio/StreamingAudioSampleSource.hpp"

namespace sonvale {

class OfflineSegmentationProcessor {
public:
    /// Called on the processing thread once per window, in order, until it answers stop.
    using ChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk&)>;

    static constexpr std::int64_t speakersPerWindow = 3;
    static constexpr std::int64_t maxWindowsPerBatch = 32;

    OfflineSegmentationProcessor();

    /// Segments the whole source. Throws OfflineDiarizationError (noSpeechDetected for an
    /// empty source; processingFailed for a model output without a float array, of another
    /// rank, type or size, or holding another number of windows than the batch), the
    /// pool's, the source's and the model's errors unchanged, and CancellationError.
    SegmentationOutput process(const StreamingAudioSampleSource& audioSource, const ml::Model& segmentationModel,
                               const OfflineDiarizerConfig& config, const ChunkHandler& chunkHandler = {},
                               std::stop_token stop = {});

    /// Speaker sets per class of the model: none, {0}, {1}, {2}, {0,1}, {0,2}, {1,2}, {0,1,2}.
    static const std::vector<std::vector<int>>& powerset();

    /// Writes "[Profiling] " + message + line feed to standard error; a failed write is
    /// logged as a warning.
    static void emitProfileLog(std::string_view message);

private:
    AppLogger logger;
    ANEMemoryOptimizer memoryOptimizer;
};

}  // namespace sonvale
