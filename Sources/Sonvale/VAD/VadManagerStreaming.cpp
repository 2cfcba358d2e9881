// Streaming speech events: hysteresis between an on and an off threshold, a minimum
// silence before speech ends, and padding around the events. All memory of a stream lives
// in the caller's VadStreamState.

#include <algorithm>
#include <cmath>

#include "Sonvale/VAD/VadManager.hpp"

namespace sonvale {

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
    config.requireValid();
    const auto chunkResult = processChunk(chunk, state.modelState);
    const float p = chunkResult.probability;
    const auto length = static_cast<std::int64_t>(chunk.size());
    const std::int64_t processed = state.processedSamples + length;

    const float on = config.effectiveSpeechThreshold(config_.defaultThreshold);
    const float off = config.effectiveNegativeThreshold(on);
    const std::int64_t padding = samplesFromSeconds(config.speechPadding);
    const std::int64_t minSilence = samplesFromSeconds(config.minSilenceDuration);

    VadStreamResult result;
    result.probability = p;
    result.state = state;
    result.state.modelState = chunkResult.outputState;
    result.state.processedSamples = processed;

    auto event = [&](VadStreamEvent::Kind kind, std::int64_t sampleIndex) {
        VadStreamEvent made{kind, std::max<std::int64_t>(0, sampleIndex), std::nullopt};
        if (returnSeconds) {
            const double seconds = static_cast<double>(made.sampleIndex) / sampleRate;
            const double scale = std::pow(10.0, timeResolution);
            const double scaled = seconds * scale;
            // A power of ten too small for a double is beyond every time (it rounds to 0); one
            // too large asks for more decimals than a double holds (nothing to round). Either
            // way the quotient below would not be a number.
            made.time = scale == 0 ? 0.0 : !std::isfinite(scaled) ? seconds : std::round(scaled) / scale;
        }
        return made;
    };

    if (p >= on) {
        if (!state.triggered) {
            // A padding wider than the silence between two stretches of speech would place
            // this start before the end already reported; it is held there instead, so the
            // stream's segments never overlap.
            const std::int64_t start = processed - padding - length;
            result.event = event(VadStreamEvent::Kind::speechStart, std::max(start, state.lastSpeechEnd.value_or(start)));
        }
        result.state.triggered = true;
        result.state.tempEndSample.reset();
        result.state.tempEndChunkStart.reset();
    } else if (p < off && state.triggered) {
        // The silence is measured from the end of its first chunk; the end event lies at
        // that chunk's start, remembered with its own length.
        const std::int64_t silenceEnd = state.tempEndSample.value_or(processed);
        const std::int64_t silenceStart =
            state.tempEndSample ? state.tempEndChunkStart.value_or(silenceEnd - length) : processed - length;
        if (processed - silenceEnd >= minSilence) {
            result.event = event(VadStreamEvent::Kind::speechEnd, silenceStart + padding);
            result.state.lastSpeechEnd = result.event->sampleIndex;
            result.state.triggered = false;
            result.state.tempEndSample.reset();
            result.state.tempEndChunkStart.reset();
        } else {
            result.state.tempEndSample = silenceEnd;
            result.state.tempEndChunkStart = silenceStart;
        }
    }
    // Between the thresholds (or not a number), and silence while not triggered: nothing changes.
    return result;
}

}  // namespace sonvale
