#pragma once
// Model and streaming geometry of the streaming speaker diarizer. Mel frames are 10 ms;
// the model's pre-encoder subsamples them into diarization frames ("frames") of 80 ms.
// It sits with the diarizers' shared values, below the model catalogue that names its presets.

#include <cstdint>
#include <string>

namespace sonvale {

struct SortformerConfig {
    // Fixed by the exported models: the same for every configuration.
    static constexpr std::int64_t numSpeakers = 4;       // speaker slots of the model
    static constexpr std::int64_t preEncoderDims = 512;  // width of one pre-encoder embedding
    static constexpr std::int64_t subsamplingFactor = 8; // mel frames per diarization frame

    std::int64_t chunkLen = 6;                 // core frames per chunk
    std::int64_t chunkLeftContext = 1;         // frames of left context before the core
    std::int64_t chunkRightContext = 7;        // frames of look-ahead after the core
    std::int64_t fifoLen = 40;                 // FIFO capacity in frames
    std::int64_t spkcacheLen = 188;            // speaker-cache capacity in frames
    std::int64_t spkcacheUpdatePeriod = 31;    // least frames moved from FIFO to cache on overflow
    std::int64_t spkcacheSilFramesPerSpk = 3;  // silence frames reserved per speaker in a compressed cache
    bool debugMode = false;                    // print one summary line after whole-audio processing

    static constexpr std::int64_t sampleRate = 16000;  // input sample rate, Hz
    static constexpr std::int64_t melWindow = 400;     // samples in one mel analysis window
    static constexpr std::int64_t melStride = 160;     // samples per mel hop
    static constexpr std::int64_t melFeatures = 128;   // mel bands per frame

    float silenceThreshold = 0.2f;    // speaker probabilities summing below this mark a silent frame
    float predScoreThreshold = 0.25f; // probability floor of the cache scores
    float scoresBoostLatest = 0.05f;  // score bonus of frames newly moved into the cache
    float strongBoostRate = 0.75f;    // share of a speaker's non-silence cache slots given the strong boost
    float weakBoostRate = 1.5f;       // share given the weak boost
    float minPosScoresRate = 0.5f;    // share that positive-score frames must cover before non-positive scores go

    static constexpr std::int64_t maxIndex = 99999;  // index of an unfilled cache slot while compressing

    /// Stores the values after three clamps: chunkLen at least 1; spkcacheLen large enough
    /// for the reserved silence frames plus one frame per speaker; spkcacheUpdatePeriod
    /// between chunkLen and fifoLen + chunkLen. Nothing else is checked.
    explicit SortformerConfig(std::int64_t chunkLen = 6, std::int64_t chunkLeftContext = 1,
                              std::int64_t chunkRightContext = 7, std::int64_t fifoLen = 40,
                              std::int64_t spkcacheLen = 188, std::int64_t spkcacheUpdatePeriod = 31,
                              float silenceThreshold = 0.2f, std::int64_t spkcacheSilFramesPerSpk = 3,
                              float predScoreThreshold = 0.25f, float scoresBoostLatest = 0.05f,
                              float strongBoostRate = 0.75f, float weakBoostRate = 1.5f,
                              float minPosScoresRate = 0.5f, bool debugMode = false);

    /// The three presets, each built once on first use.
    static const SortformerConfig& defaultConfig();
    static const SortformerConfig& nvidiaLowLatency();
    static const SortformerConfig& nvidiaHighLatency();

    /// Mel frames of a full chunk with both contexts.
    std::int64_t chunkMelFrames() const {
        return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor;
    }
    /// Mel frames of the core alone.
    std::int64_t coreFrames() const { return subsamplingFactor * chunkLen; }
    /// Seconds per diarization frame.
    float frameDurationSeconds() const {
        return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
    }

    /// Whether both configurations run on the same model: equal chunk window, FIFO and
    /// cache sizes. Update period, silence frames, thresholds and boosts do not matter.
    bool isCompatible(const SortformerConfig& other) const {
        return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen &&
               spkcacheLen == other.spkcacheLen;
    }

    /// Throws SortformerError.configurationError naming the first field the diarizer cannot
    /// work with and its value ("chunkLeftContext must be >= 0, got -1"): chunkLen below 1,
    /// a negative context, FIFO length or silence-frame count, a cache too small for the
    /// reserved silence frames plus one frame per speaker, an update period outside
    /// [chunkLen, fifoLen + chunkLen], and a threshold, boost or rate that is negative or not
    /// a finite number. The initializer's clamps never produce such a value; a field changed
    /// on a copy can. The diarizer itself does not call it.
    void validate() const;

    /// One line for logs: every settable field as "name=value".
    std::string description() const;

    friend bool operator==(const SortformerConfig&, const SortformerConfig&) = default;
};

}  // namespace sonvale
