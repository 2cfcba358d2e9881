/*
 * Prepares the streaming buffers with capacity for their usual size but no frames in them, and
 * empties each field again when the stream ends.
 */
#include "Sonvale/Diarizer/Sortformer/SortformerStreamingState.hpp"

#include <algorithm>

namespace sonvale {

namespace {
// A result of 0 only skips the reservation; the vector still grows as frames arrive. 332 frames of
// width 512 give 169,984 floats.
std::size_t reserveCount(std::int64_t frames, std::int64_t width) {
    // A caller's extreme configuration must not turn into an impossible reservation.
    if (frames <= 0 || frames > (std::int64_t{1} << 24)) return 0;
    return static_cast<std::size_t>(frames * width);
}
}  // namespace

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<std::size_t>(config.preEncoderDims), 0.0f) {
    spkcache.reserve(reserveCount(config.spkcacheLen + config.spkcacheUpdatePeriod, config.preEncoderDims));
    fifo.reserve(reserveCount(config.fifoLen + config.chunkLen, config.preEncoderDims));
}

void SortformerStreamingState::cleanup() {
    spkcache = {};
    spkcacheLength = 0;
    spkcachePreds.reset();
    fifo = {};
    fifoLength = 0;
    fifoPreds.reset();
    meanSilenceEmbedding = {};
    silenceFrameCount = 0;
}

}  // namespace sonvale
