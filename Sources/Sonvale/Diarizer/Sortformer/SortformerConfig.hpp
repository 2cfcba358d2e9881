#pragma once
// Model and streaming geometry of the streaming speaker diarizer. Mel frames are 10 ms;
// the model's pre-encoder subsamples them into diarization frames ("frames") of 80 ms.
// Header-only: the model catalogue uses it without linking the diarizer.

#include <algorithm>
#include <cstdint>
#include <limits>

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

    friend bool operator==(const SortformerConfig&, const SortformerConfig&) = default;
};

namespace sortformer_detail {

// The clamps compare against sums and products of caller values; saturating keeps an
// extreme value from overflowing into a wrong (or undefined) result.
inline std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t result;
    if (__builtin_add_overflow(a, b, &result)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return result;
}

inline std::int64_t saturatingMultiply(std::int64_t a, std::int64_t b) {
    std::int64_t result;
    if (__builtin_mul_overflow(a, b, &result)) {
        return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return result;
}

}  // namespace sortformer_detail

inline SortformerConfig::SortformerConfig(std::int64_t chunkLen, std::int64_t chunkLeftContext,
                                          std::int64_t chunkRightContext, std::int64_t fifoLen,
                                          std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod,
                                          float silenceThreshold, std::int64_t spkcacheSilFramesPerSpk,
                                          float predScoreThreshold, float scoresBoostLatest, float strongBoostRate,
                                          float weakBoostRate, float minPosScoresRate, bool debugMode)
    : chunkLen(std::max<std::int64_t>(chunkLen, 1)),
      chunkLeftContext(chunkLeftContext),
      chunkRightContext(chunkRightContext),
      fifoLen(fifoLen),
      spkcacheLen(spkcacheLen),
      spkcacheUpdatePeriod(spkcacheUpdatePeriod),
      spkcacheSilFramesPerSpk(spkcacheSilFramesPerSpk),
      debugMode(debugMode),
      silenceThreshold(silenceThreshold),
      predScoreThreshold(predScoreThreshold),
      scoresBoostLatest(scoresBoostLatest),
      strongBoostRate(strongBoostRate),
      weakBoostRate(weakBoostRate),
      minPosScoresRate(minPosScoresRate) {
    // The cache must hold the reserved silence frames of every speaker plus one frame each.
    using sortformer_detail::saturatingAdd;
    using sortformer_detail::saturatingMultiply;
    this->spkcacheLen =
        std::max(spkcacheLen, saturatingMultiply(saturatingAdd(spkcacheSilFramesPerSpk, 1), numSpeakers));
    this->spkcacheUpdatePeriod =
        std::max(this->chunkLen, std::min(spkcacheUpdatePeriod, saturatingAdd(fifoLen, this->chunkLen)));
}

// The presets satisfy the clamps, so building them through the initializer keeps their values.
inline const SortformerConfig& SortformerConfig::defaultConfig() {
    static const SortformerConfig preset{};
    return preset;
}

inline const SortformerConfig& SortformerConfig::nvidiaLowLatency() {
    static const SortformerConfig preset(/*chunkLen*/ 6, /*chunkLeftContext*/ 1, /*chunkRightContext*/ 7,
                                         /*fifoLen*/ 188, /*spkcacheLen*/ 188, /*spkcacheUpdatePeriod*/ 144);
    return preset;
}

inline const SortformerConfig& SortformerConfig::nvidiaHighLatency() {
    static const SortformerConfig preset(/*chunkLen*/ 340, /*chunkLeftContext*/ 1, /*chunkRightContext*/ 40,
                                         /*fifoLen*/ 40, /*spkcacheLen*/ 188, /*spkcacheUpdatePeriod*/ 340);
    return preset;
}

}  // namespace sonvale
