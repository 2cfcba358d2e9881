#include "Sonvale/ASR/ChunkGeometry.hpp"

#include <algorithm>

namespace sonvale {

namespace {

constexpr int64_t frame = ASRConstants::samplesPerEncoderFrame;

int64_t roundDownToFrame(int64_t samples) { return (samples / frame) * frame; }

}  // namespace

int64_t ChunkGeometry::chunkSamples() const {
    return roundDownToFrame(std::max<int64_t>(frame, ASRConstants::maxModelSamples - ASRConstants::melHopSize - melContextSamples));
}

int64_t ChunkGeometry::overlapSamples() const {
    // A negative overlap would make chunks skip audio; none is the least that can be asked.
    const auto requested = std::max<int64_t>(0, int64_t(overlapSeconds * sampleRate));
    return roundDownToFrame(std::min(chunkSamples() / 2, requested));
}

int64_t ChunkGeometry::strideSamples() const {
    const int64_t difference = chunkSamples() - overlapSamples();
    return roundDownToFrame(difference <= frame ? frame : difference);
}

ChunkWindow ChunkGeometry::window(int64_t start, int64_t totalSamples) const {
    ChunkWindow window;
    window.start = start;
    window.end = std::min(start + chunkSamples(), totalSamples);
    window.contextSamples = start == 0 ? 0 : melContextSamples;
    window.readStart = start - window.contextSamples;
    window.readCount = window.end - window.readStart;
    const int64_t ownSamples = window.readCount - window.contextSamples;
    window.actualAudioFrames = ASRConstants::calculateEncoderFrames(ownSamples);
    window.contextFrameAdjustment = int(window.contextSamples / frame);
    // The decoder numbers the frames of the whole buffer, left context included, so the
    // buffer's first frame, not the chunk's, is the one to add: frame indices of every chunk
    // then name the same audio as those of the first.
    window.globalFrameOffset = int(start / frame) - window.contextFrameAdjustment;
    window.isLastChunk = start + chunkSamples() >= totalSamples;
    return window;
}

DecodingWindow ChunkWindow::decodingWindow() const {
    // The decoder counts frames from the buffer's start, where the left context comes first:
    // the chunk's own audio ends that many frames further in.
    return DecodingWindow{.originalLength = int(readCount),
                          .actualAudioFrames = contextFrameAdjustment + actualAudioFrames,
                          .contextFrameAdjustment = contextFrameAdjustment,
                          .isLastChunk = isLastChunk,
                          .globalFrameOffset = globalFrameOffset};
}

}  // namespace sonvale
