#pragma once
// A block of timed media samples as capture and media pipelines hand them over: an optional
// format description, a frame count and the PCM bytes. A plain value; the functions below
// read it the way the engine needs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"

namespace avf {

/// Status codes of the sample-buffer functions (0 is success).
using OSStatus = int32_t;
inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus sampleBufferErrorRequiredParameterMissing = -12731;
inline constexpr OSStatus sampleBufferErrorArrayTooSmall = -12737;
inline constexpr OSStatus sampleBufferErrorInvalidMediaFormat = -12743;
inline constexpr OSStatus sampleBufferErrorDataTooShort = -12745;

struct SampleBuffer {
    /// The audio description; absent for a buffer that carries no audio format.
    std::optional<StreamDescription> formatDescription;
    /// Number of frames.
    int64_t numSamples = 0;
    /// The frames: interleaved, or channel after channel (numSamples frames each) when the
    /// description says non-interleaved.
    std::vector<std::byte> data;
    /// Presentation time of the first frame in seconds.
    double presentationTime = 0;

    /// A sample buffer holding the buffer's valid frames in its format.
    static SampleBuffer fromPCMBuffer(const PCMBuffer& buffer, double presentationTime = 0);
};

/// Copies `frameCount` frames starting at `frameOffset` into `destination`'s buffers from
/// frame 0 (the destination must have the sample buffer's layout and enough capacity; its
/// frame length is not changed). Returns noErr, or
///   sampleBufferErrorRequiredParameterMissing  no format description,
///   sampleBufferErrorInvalidMediaFormat        the destination's format differs,
///   sampleBufferErrorArrayTooSmall             the destination's capacity is too small,
///   sampleBufferErrorDataTooShort              the range lies outside the buffer or its data.
OSStatus copyPCMDataIntoAudioBufferList(const SampleBuffer& sampleBuffer, int64_t frameOffset, int64_t frameCount,
                                        PCMBuffer& destination);

}  // namespace avf
