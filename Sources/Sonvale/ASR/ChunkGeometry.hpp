#pragma once
// How long audio is cut into overlapping chunks that each fit the encoder's fixed
// 240000-sample input. Every size is a whole number of encoder frames (1280 samples), so
// chunk boundaries fall on encoder frames and frame indices of neighbouring chunks line up.

#include <cstdint>

#include "Sonvale/ASR/Core/ASRConstants.hpp"
#include "Sonvale/ASR/TDT/DecodingWindow.hpp"

namespace sonvale {

/// One chunk of the audio and everything the single-window pass is told about it.
struct ChunkWindow {
    int64_t start = 0;                 // first sample of the chunk proper
    int64_t end = 0;                   // one past its last sample
    int64_t readStart = 0;             // first sample read: start minus the left context
    int64_t readCount = 0;             // samples read: end - readStart
    int64_t contextSamples = 0;        // left context read before `start` (0 for the first chunk)
    int actualAudioFrames = 0;         // encoder frames of the chunk proper, rounded up
    int contextFrameAdjustment = 0;    // encoder frames of left context at the buffer's start
    int globalFrameOffset = 0;         // position in encoder frames of the buffer's first frame
                                       // (the context frame, when there is one)
    bool isLastChunk = false;          // nothing follows this chunk

    /// What the single-window pass is told about this chunk: its read samples count as
    /// audio, and the frame fields above, except that the frames holding audio are counted
    /// from the buffer's start (context frames, then the chunk's), as the decoder counts them.
    DecodingWindow decodingWindow() const;
};

struct ChunkGeometry {
    int sampleRate = ASRConstants::sampleRate;  // Hz of the samples being cut
    double overlapSeconds = 2.0;     // audio shared by neighbouring chunks, in seconds
    int melContextSamples = ASRConstants::samplesPerEncoderFrame;
                                     // samples read before every chunk but the first, so the
                                     // mel front end sees the frame that precedes the chunk

    /// Samples per chunk: 238080 (186 frames) with the defaults.
    int64_t chunkSamples() const;
    /// Samples shared by neighbouring chunks: 32000 (25 frames) with the defaults.
    int64_t overlapSamples() const;
    /// Distance between the starts of neighbouring chunks: 206080 with the defaults.
    int64_t strideSamples() const;

    /// The chunk that starts at `start` in audio of `totalSamples` samples.
    ChunkWindow window(int64_t start, int64_t totalSamples) const;
};

}  // namespace sonvale
