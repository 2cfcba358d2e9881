#include "Sonvale/Diarizer/Sortformer/SortformerConfig.hpp"

#include <algorithm>
#include <limits>

namespace sonvale {

namespace {

// The clamps compare against sums and products of caller values; saturating keeps an
// extreme value from overflowing into a wrong (or undefined) result.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t result;
    if (__builtin_add_overflow(a, b, &result)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return result;
}

std::int64_t saturatingMultiply(std::int64_t a, std::int64_t b) {
    std::int64_t result;
    if (__builtin_mul_overflow(a, b, &result)) {
        return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return result;
}

}  // namespace

SortformerConfig::SortformerConfig(std::int64_t chunkLen, std::int64_t chunkLeftContext,
                                   std::int64_t chunkRightContext, std::int64_t fifoLen, std::int64_t spkcacheLen,
                                   std::int64_t spkcacheUpdatePeriod, float silenceThreshold,
                                   std::int64_t spkcacheSilFramesPerSpk, float predScoreThreshold,
                                   float scoresBoostLatest, float strongBoostRate, float weakBoostRate,
                                   float minPosScoresRate, bool debugMode)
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
    this->spkcacheLen =
        std::max(spkcacheLen, saturatingMultiply(saturatingAdd(spkcacheSilFramesPerSpk, 1), numSpeakers));
    this->spkcacheUpdatePeriod =
        std::max(this->chunkLen, std::min(spkcacheUpdatePeriod, saturatingAdd(fifoLen, this->chunkLen)));
}

// The presets satisfy the clamps, so building them through the initializer keeps their values.
const SortformerConfig& SortformerConfig::defaultConfig() {
    static const SortformerConfig preset{};
    return preset;
}

const SortformerConfig& SortformerConfig::nvidiaLowLatency() {
    static const SortformerConfig preset(/*chunkLen*/ 6, /*chunkLeftContext*/ 1, /*chunkRightContext*/ 7,
                                         /*fifoLen*/ 188, /*spkcacheLen*/ 188, /*spkcacheUpdatePeriod*/ 144);
    return preset;
}

const SortformerConfig& SortformerConfig::nvidiaHighLatency() {
    static const SortformerConfig preset(/*chunkLen*/ 340, /*chunkLeftContext*/ 1, /*chunkRightContext*/ 40,
                                         /*fifoLen*/ 40, /*spkcacheLen*/ 188, /*spkcacheUpdatePeriod*/ 340);
    return preset;
}

}  // namespace sonvale
