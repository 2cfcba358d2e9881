/*
 * Builds window configurations and turns their durations into sample counts. Construction checks
 * nothing: an unusable duration is refused only when its count is requested, which
 * StreamingAsrManager does for all three durations while it is being constructed.
 */
#include "Sonvale/ASR/Streaming/StreamingAsrConfig.hpp"

#include <cmath>

#include "Sonvale/ASR/Streaming/StreamingAsrError.hpp"

namespace sonvale {

namespace {

// min(d x 0.5, 1.0) where a NaN product gives 1.0.
double hypothesisChunkFor(double chunkDuration) {
    const double half = chunkDuration * 0.5;
    // The NaN test is needed because std::min(NaN, 1.0) would return NaN. A chunk of 1.5 s gives
    // 0.75, one of 11 s gives 1.0.
    return std::isnan(half) ? 1.0 : std::min(half, 1.0);
}

// Windows add a centre, a carried failed centre, a right context and the stream position:
// each count stays below 2^61 so that such sums still fit 64 bits (2^61 samples are some
// four million years of audio).
constexpr double largestSampleCount = 2305843009213693952.0;  // 2^61

std::int64_t samplesOf(double seconds, const char* field) {
    const double product = seconds * StreamingAsrConfig::sampleRate;
    // Tested while still a double, because casting a NaN or an out-of-range value to an integer is
    // undefined behaviour.
    if (!std::isfinite(product) || product >= largestSampleCount || product <= -largestSampleCount)
        throw StreamingAsrError::invalidConfiguration(std::string(field) + " cannot be converted to a sample count");
    return static_cast<std::int64_t>(product);
}

}  // namespace

StreamingAsrConfig::StreamingAsrConfig(double chunkSeconds, double hypothesisChunkSeconds, double leftContextSeconds,
                                       double rightContextSeconds, double minContextForConfirmation,
                                       double confirmationThreshold)
    : chunkSeconds(chunkSeconds),
      hypothesisChunkSeconds(hypothesisChunkSeconds),
      leftContextSeconds(leftContextSeconds),
      rightContextSeconds(rightContextSeconds),
      minContextForConfirmation(minContextForConfirmation),
      confirmationThreshold(confirmationThreshold) {}

StreamingAsrConfig::StreamingAsrConfig(double confirmationThreshold, double chunkDuration)
    : StreamingAsrConfig(chunkDuration, hypothesisChunkFor(chunkDuration), 10.0, 2.0, 10.0, confirmationThreshold) {}

StreamingAsrConfig StreamingAsrConfig::defaultConfig() { return {15.0, 2.0, 10.0, 2.0, 10.0, 0.85}; }

// A full window spans 2 + 11 + 2 = 15 s, or 240000 samples, against 27 s for defaultConfig().
StreamingAsrConfig StreamingAsrConfig::streaming() { return {11.0, 1.0, 2.0, 2.0, 10.0, 0.80}; }

StreamingAsrConfig StreamingAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
    // The arguments swap places here. Both are doubles, so the compiler would not notice a wrong
    // order.
    return StreamingAsrConfig(confirmationThreshold, chunkDuration);
}

std::int64_t StreamingAsrConfig::chunkSamples() const { return samplesOf(chunkSeconds, "chunkSeconds"); }
std::int64_t StreamingAsrConfig::leftContextSamples() const {
    return samplesOf(leftContextSeconds, "leftContextSeconds");
}
std::int64_t StreamingAsrConfig::rightContextSamples() const {
    return samplesOf(rightContextSeconds, "rightContextSeconds");
}

ASRConfig StreamingAsrConfig::asrConfig() const { return ASRConfig::defaultConfig(); }

}  // namespace sonvale
