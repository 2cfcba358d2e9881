#pragma once
// Microphone-like input for the streaming recognisers: one second of audio at a rate other
// than 16 kHz, cut into buffers of a fixed size, as capture hardware delivers it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Tests/Support/Asr/AsrSyntheticModels.hpp"

namespace streamingtest {

struct LiveBufferCase {
    double rate;
    std::uint32_t framesPerBuffer;
};

/// Rates and buffer sizes whose 16 kHz length is not a whole number of samples per buffer
/// (1365.33, 0.36, 46.44, 725.62), or is (the control).
inline const std::vector<LiveBufferCase> liveBufferCases{
    {48000, 4096}, {44100, 1}, {44100, 128}, {22050, 1000}, {32000, 500}};

/// One second of a 440 Hz tone at the case's rate, in buffers of its size (the last shorter).
inline std::vector<avf::PCMBuffer> oneSecondOfBuffers(const LiveBufferCase& c) {
    const auto total = static_cast<std::uint32_t>(c.rate);
    std::vector<avf::PCMBuffer> buffers;
    for (std::uint32_t at = 0; at < total; at += c.framesPerBuffer) {
        std::vector<float> samples(std::min(c.framesPerBuffer, total - at));
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.5f * float(std::sin(2 * M_PI * 440 * double(at + i) / c.rate));
        buffers.push_back(testsupport::asr::monoBuffer(samples, c.rate));
    }
    return buffers;
}

/// A non-interleaved 32-bit float buffer at `rate`, one vector of samples per channel.
inline avf::PCMBuffer floatBuffer(double rate, const std::vector<std::vector<float>>& channels) {
    const auto format = avf::AudioFormat::make(avf::CommonFormat::pcmFormatFloat32, rate,
                                               static_cast<std::uint32_t>(channels.size()), false);
    auto buffer = avf::PCMBuffer::make(*format, static_cast<std::uint32_t>(channels[0].size()));
    for (std::size_t c = 0; c < channels.size(); ++c)
        std::copy(channels[c].begin(), channels[c].end(), buffer->floatChannelData()[c]);
    buffer->setFrameLength(static_cast<std::uint32_t>(channels[0].size()));
    return std::move(*buffer);
}

}  // namespace streamingtest
