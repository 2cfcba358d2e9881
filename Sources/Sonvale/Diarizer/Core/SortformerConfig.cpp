/*
 * Builds, checks and prints the streaming geometry of the speaker diarizer. The constructor
 * silently adjusts three sizes so that they fit each other, while validate throws on the first
 * field out of range and changes nothing; both take the cache floor from smallestCache. The fields
 * are public and can be altered after construction, so validate tests the clamped sizes again.
 */
#include "Sonvale/Diarizer/Core/SortformerConfig.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/Numeric/WholeNumbers.hpp"
#include "Sonvale/Diarizer/Core/SortformerError.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"

namespace sonvale {

namespace {

// The clamps compare against sums and products of caller values; saturating keeps an
// extreme value from overflowing into a wrong (or undefined) result.
using numeric::saturatingAdd;
using numeric::saturatingMultiply;

// The smallest cache that holds every speaker's reserved silence frames plus one frame each.
std::int64_t smallestCache(std::int64_t silenceFramesPerSpeaker) {
    // With 3 silence frames this gives (3 + 1) × 4 = 16; a count near the 64-bit maximum saturates
    // instead of wrapping to a negative floor that any cache would meet.
    return saturatingMultiply(saturatingAdd(silenceFramesPerSpeaker, 1), SortformerConfig::numSpeakers);
}

void requireAtLeast(std::int64_t value, std::int64_t least, const char* field) {
    if (value < least) {
        throw SortformerError::configurationError(std::string(field) + " must be >= " + std::to_string(least) +
                                                  ", got " + std::to_string(value));
    }
}

// Written as "passes when" so that NaN fails.
void requireNonNegativeFinite(float value, const char* field) {
    // Infinity would pass the comparison with 0, so it needs the isfinite test.
    if (!(std::isfinite(value) && value >= 0)) {
        throw SortformerError::configurationError(std::string(field) + " must be a finite number >= 0, got " +
                                                  shortestString(value));
    }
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
    // The parameter hides the member, hence this->. A request of 10 with 3 silence frames is
    // raised to 16.
    this->spkcacheLen = std::max(spkcacheLen, smallestCache(spkcacheSilFramesPerSpk));
    // Reads the member chunkLen, already clamped, because the parameter may still be 0. The upper
    // limit is applied first and the lower one last, so chunkLen wins when a negative fifoLen puts
    // the limit below it: chunkLen 6 and fifoLen -10 give min(31, -4), then 6. The defaults give
    // min(31, 46) = 31.
    this->spkcacheUpdatePeriod =
        std::max(this->chunkLen, std::min(spkcacheUpdatePeriod, saturatingAdd(fifoLen, this->chunkLen)));
}

// The presets satisfy the clamps, so building them through the initializer keeps their values.
const SortformerConfig& SortformerConfig::defaultConfig() {
    // A function-local static is initialised once even when threads race for the first call.
    // Callers share this const object, so other values need a copy.
    static const SortformerConfig preset{};
    return preset;
}

const SortformerConfig& SortformerConfig::nvidiaLowLatency() {
    // The period limit is 188 + 6 = 194, so 144 is stored unchanged.
    static const SortformerConfig preset(/*chunkLen*/ 6, /*chunkLeftContext*/ 1, /*chunkRightContext*/ 7,
                                         /*fifoLen*/ 188, /*spkcacheLen*/ 188, /*spkcacheUpdatePeriod*/ 144);
    return preset;
}

const SortformerConfig& SortformerConfig::nvidiaHighLatency() {
    // The period equals chunkLen, the smallest value allowed, so raising chunkLen alone would
    // raise the stored period with it.
    static const SortformerConfig preset(/*chunkLen*/ 340, /*chunkLeftContext*/ 1, /*chunkRightContext*/ 40,
                                         /*fifoLen*/ 40, /*spkcacheLen*/ 188, /*spkcacheUpdatePeriod*/ 340);
    return preset;
}

void SortformerConfig::validate() const {
    requireAtLeast(chunkLen, 1, "chunkLen");
    requireAtLeast(chunkLeftContext, 0, "chunkLeftContext");
    requireAtLeast(chunkRightContext, 0, "chunkRightContext");
    requireAtLeast(fifoLen, 0, "fifoLen");
    // Checked before the cache size because the floor on the next line is computed from it; a
    // count of -1 would lower that floor to 0.
    requireAtLeast(spkcacheSilFramesPerSpk, 0, "spkcacheSilFramesPerSpk");
    requireAtLeast(spkcacheLen, smallestCache(spkcacheSilFramesPerSpk), "spkcacheLen");
    requireAtLeast(spkcacheUpdatePeriod, chunkLen, "spkcacheUpdatePeriod");
    // Both operands have passed their checks, and saturating keeps a huge sum from wrapping into a
    // small limit that would reject a valid period.
    const std::int64_t longestPeriod = saturatingAdd(fifoLen, chunkLen);
    if (spkcacheUpdatePeriod > longestPeriod) {
        throw SortformerError::configurationError("spkcacheUpdatePeriod must be <= fifoLen + chunkLen (" +
                                                  std::to_string(longestPeriod) + "), got " +
                                                  std::to_string(spkcacheUpdatePeriod));
    }
    // The rates get no upper bound of 1, since the default weakBoostRate is already 1.5.
    requireNonNegativeFinite(silenceThreshold, "silenceThreshold");
    requireNonNegativeFinite(predScoreThreshold, "predScoreThreshold");
    requireNonNegativeFinite(scoresBoostLatest, "scoresBoostLatest");
    requireNonNegativeFinite(strongBoostRate, "strongBoostRate");
    requireNonNegativeFinite(weakBoostRate, "weakBoostRate");
    requireNonNegativeFinite(minPosScoresRate, "minPosScoresRate");
}

std::string SortformerConfig::description() const {
    // Listed by hand, with the fixed model and audio constants left out.
    return "chunkLen=" + std::to_string(chunkLen) + " chunkLeftContext=" + std::to_string(chunkLeftContext) +
           " chunkRightContext=" + std::to_string(chunkRightContext) + " fifoLen=" + std::to_string(fifoLen) +
           " spkcacheLen=" + std::to_string(spkcacheLen) +
           " spkcacheUpdatePeriod=" + std::to_string(spkcacheUpdatePeriod) +
           " spkcacheSilFramesPerSpk=" + std::to_string(spkcacheSilFramesPerSpk) +
           " debugMode=" + (debugMode ? "true" : "false") + " silenceThreshold=" + shortestString(silenceThreshold) +
           " predScoreThreshold=" + shortestString(predScoreThreshold) +
           " scoresBoostLatest=" + shortestString(scoresBoostLatest) +
           " strongBoostRate=" + shortestString(strongBoostRate) + " weakBoostRate=" + shortestString(weakBoostRate) +
           " minPosScoresRate=" + shortestString(minPosScoresRate);
}

}  // namespace sonvale
