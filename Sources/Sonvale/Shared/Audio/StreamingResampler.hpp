#pragma once
// Live audio of any format to mono float samples at the target rate (16 kHz unless told
// otherwise), buffer after buffer, as one stream.
//
// A converter that starts afresh with every buffer rounds each buffer's output to whole
// samples and pads each buffer's edges: 48 kHz buffers of 4096 frames lose a third of a
// sample each (almost a second an hour, so every later timing comes early), and 44.1 kHz
// buffers of one frame give no samples at all. Here one converter carries the resampler's
// state from buffer to buffer while the format stays, so the output follows the input's
// duration, whatever the buffers' sizes. Samples the resampler still holds come out when the
// format changes or the stream is drained.
//
// Buffers already in the target format are copied as they are. Not thread-safe: its owner
// serialises the calls.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/Audio/AudioConverter.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Sonvale/Shared/Audio/AudioConverter.hpp"

namespace sonvale {

class StreamingResampler {
public:
    /// `targetFormat` absent means AudioConverter's default, 16 kHz mono float.
    explicit StreamingResampler(std::optional<avf::AudioFormat> targetFormat = std::nullopt)
        : passThrough_(std::move(targetFormat)) {}

    /// Whether buffers of `format` are copied as they are rather than resampled.
    bool isTargetFormat(const avf::AudioFormat& format) const;

    /// The buffer's samples at the target rate, as far as the resampler can give them yet. Throws
    /// AudioConverterError; the failed buffer is dropped and the stream starts afresh, and what
    /// the resampler held of the buffers before it comes out with the next call or drain().
    std::vector<float> convert(const avf::PCMBuffer& buffer);
    /// The samples the resampler still holds; the next buffer starts a new stream.
    std::vector<float> drain();
    /// Forgets what the resampler holds.
    void reset();

private:
    void convertInto(std::vector<float>& out, const avf::PCMBuffer& buffer);
    void drainInto(std::vector<float>& out);
    void pull(std::vector<float>& out, const avf::AudioConverterInputBlock& input, avf::AudioConverterOutputStatus stop);

    const AudioConverter passThrough_;
    std::unique_ptr<avf::AudioConverter> converter_;
    std::optional<avf::PCMBuffer> block_;  // the converter's output, reused
    std::vector<float> pending_;            // samples of earlier buffers that a failed call held back
};

}  // namespace sonvale
