#pragma once
// Streaming speaker diarization of 16 kHz mono audio. Samples become 128-band log-mel
// frames; the frames are cut into chunks of a core with its left and right context; each
// chunk runs through the model together with the speaker cache and FIFO; the state updater
// keeps cache and FIFO; the confirmed and tentative predictions feed the speaker timeline.
// Either stream audio in (addAudio / process / processSamples) or hand over a whole recording
// (processComplete). The diarizer does not resample.
//
// Locking: operations (everything that changes the diarizer, inference included) are
// serialised by operationMutex_; the fields are guarded by mutex_, which the read-only views
// take alone. processComplete releases mutex_ (never operationMutex_) while it calls the
// caller's progress callback, so the callback may read the diarizer (its timeline, state and
// counts); starting another operation from the callback is refused with
// SortformerError.invalidState instead of deadlocking.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "Sonvale/Diarizer/Sortformer/SortformerChunkResult.hpp"
#include "Sonvale/Diarizer/Core/SortformerConfig.hpp"
#include "Sonvale/Diarizer/Sortformer/SortformerModels.hpp"
#include "Sonvale/Diarizer/Sortformer/SortformerPostProcessingConfig.hpp"
#include "Sonvale/Diarizer/Sortformer/SortformerStateUpdater.hpp"
#include "Sonvale/Diarizer/Sortformer/SortformerStreamingState.hpp"
#include "Sonvale/Diarizer/Sortformer/SortformerTimeline.hpp"
#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale {

class NeMoMelSpectrogram;

class SortformerDiarizer {
public:
    /// (samples processed so far, capped at the total; total samples; chunks processed).
    using ProgressCallback = std::function<void(std::int64_t, std::int64_t, std::int64_t)>;

    explicit SortformerDiarizer(const SortformerConfig& config = SortformerConfig::defaultConfig(),
                                const SortformerPostProcessingConfig& postProcessingConfig = {});
    ~SortformerDiarizer();
    SortformerDiarizer(const SortformerDiarizer&) = delete;
    SortformerDiarizer& operator=(const SortformerDiarizer&) = delete;

    // --- Read-only views ---

    /// The current timeline object, shared: the diarizer changes it later under its lock.
    std::shared_ptr<SortformerTimeline> timeline() const;
    /// Models are installed.
    bool isAvailable() const;
    /// A copy of the streaming state.
    SortformerStreamingState state() const;
    /// Confirmed frames handed out so far: the start frame of the next result.
    std::int64_t numFramesProcessed() const;
    const SortformerConfig& config() const { return config_; }

    // --- Set-up ---

    /// Installs loaded models and starts an empty stream.
    void initialize(SortformerModels models);
    /// Loads a local model package (outside the lock) and installs it. Load errors
    /// propagate and leave the diarizer as it was.
    void initialize(const std::filesystem::path& mainModelPath);

    // --- Streaming ---

    /// Runs audio through the model to fill the speaker cache and FIFO, then empties the
    /// timeline, the frame count and the buffers: speakers heard while priming keep their slots.
    /// When a chunk fails, the same emptying happens before the error is thrown.
    void primeWithAudio(std::span<const float> samples);
    /// Buffers samples and turns what completes the next chunk into mel frames. Refuses a
    /// piece holding a NaN or infinite sample with SortformerError.invalidAudioData, as
    /// primeWithAudio, processSamples and processComplete do, before any of it is buffered;
    /// fails in no other way.
    void addAudio(std::span<const float> samples);
    /// Processes every chunk the buffered mel frames allow; nothing when none is complete.
    /// Like primeWithAudio, processSamples and processComplete, it throws
    /// SortformerError.configurationError when the configuration's chunks cannot be cut
    /// (requireCuttableChunks).
    /// Should one chunk fail, the chunks before it are still added to the timeline (and
    /// counted) before the error is thrown.
    std::optional<SortformerChunkResult> process();
    /// addAudio, then process.
    std::optional<SortformerChunkResult> processSamples(std::span<const float> samples);

    // --- Whole recordings ---

    /// Diarizes a whole recording from an empty stream and returns its finalized timeline,
    /// which replaces the diarizer's. The callback runs after every chunk, outside the lock.
    std::shared_ptr<SortformerTimeline> processComplete(std::span<const float> samples,
                                                        const ProgressCallback& progressCallback = {});

    /// Empties the stream (state, buffers, timeline) and keeps the models; the frame count
    /// goes on, so later results continue it.
    void reset();
    /// Drops the models and empties everything; initialize again before further processing.
    void cleanup();

private:
    class OperationScope;
    struct NextChunk {
        std::vector<float> features;  // mel frames, frame-major
        std::int64_t melFrames = 0;
        std::int64_t leftMelFrames = 0;  // left context actually present
    };

    void resetBuffersLocked();
    void preprocessAudioToFeaturesLocked();
    std::optional<NextChunk> getNextChunkFeaturesLocked();
    /// Drops the mel frames in front of the next core's left context.
    void dropUsedFeaturesLocked();
    /// Gives back the room that a long piece left in the buffers.
    void releaseSpareRoomLocked();
    std::optional<SortformerChunkResult> processLocked();
    /// Runs the model on a chunk and advances the state; returns the update.
    StreamingUpdateResult runChunkLocked(std::span<const float> features, std::int64_t melFrames,
                                         std::int64_t leftContext, std::int64_t rightContext);
    void installLocked(SortformerModels models);

    // Serialises operations; held for the whole of one (inference included).
    std::mutex operationMutex_;
    // The thread inside an operation, to refuse a nested operation from a callback.
    std::atomic<std::thread::id> operatingThread_{};
    // Guards every field below; readers take it alone.
    mutable std::mutex mutex_;

    std::shared_ptr<SortformerTimeline> timeline_;
    SortformerStreamingState state_;
    std::int64_t numFramesProcessed_ = 0;
    const SortformerConfig config_;
    AppLogger logger_;
    SortformerStateUpdater stateUpdater_;
    std::optional<SortformerModels> models_;
    std::unique_ptr<NeMoMelSpectrogram> melSpectrogram_;
    // Whole hops of samples already converted (at least half a mel window), then the samples
    // waiting for their conversion. The converted ones let the frames next to a conversion's
    // start see real audio, and the front end reads the buffer as it is (no copy of it);
    // lastAudioSample_ is the sample before them, the preemphasis carry.
    static constexpr std::size_t melHistorySamples = 2 * SortformerConfig::melStride;
    std::vector<float> audioBuffer_ = std::vector<float>(melHistorySamples, 0.0f);
    // Mel frames (41 s of audio) beyond which a piece counts as long: the room it took in the
    // buffers is given back once it is no longer needed (the front end gives back its own).
    static constexpr std::int64_t longPieceFrames = 4096;
    float lastAudioSample_ = 0;
    std::vector<float> featureBuffer_;
    std::int64_t startFeat_ = 0;
    std::int64_t diarizerChunkIndex_ = 0;
};

}  // namespace sonvale
