#pragma once
// Small audio fixtures built in the tests: tones, buffers and files written through the
// audio layer.

#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <vector>

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Log/OsLog.hpp"

namespace audiotest {

inline std::vector<float> sine(double frequency, double rate, size_t count, float amplitude = 0.5f) {
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = amplitude * float(std::sin(2 * std::numbers::pi * frequency * double(i) / rate));
    return out;
}

/// A non-interleaved float buffer holding the channels.
inline avf::PCMBuffer floatBuffer(const std::vector<std::vector<float>>& channels, double rate) {
    auto buffer = avf::PCMBuffer::make(*avf::AudioFormat::standard(rate, uint32_t(channels.size())),
                                       uint32_t(channels[0].size()));
    for (size_t c = 0; c < channels.size(); ++c)
        std::copy(channels[c].begin(), channels[c].end(), buffer->floatChannelData()[c]);
    buffer->setFrameLength(uint32_t(channels[0].size()));
    return std::move(*buffer);
}

/// Writes the channels as a file (16-bit WAV unless told otherwise).
inline void writeAudioFile(const std::filesystem::path& path, double rate, const std::vector<std::vector<float>>& channels,
                           avf::AudioFileType type = avf::AudioFileType::wav,
                           avf::CommonFormat sampleFormat = avf::CommonFormat::pcmFormatInt16) {
    auto file = avf::AudioFile::createForWriting(path, {type, rate, uint32_t(channels.size()), sampleFormat});
    file.write(floatBuffer(channels, rate));
    file.close();
}

/// Captures the engine's log records for the life of the object.
class LogCapture {
public:
    LogCapture() { oslog::setSink(sink_); }
    ~LogCapture() { oslog::setSink(nullptr); }
    std::vector<std::string> messages(oslog::LogType type) const {
        std::vector<std::string> out;
        for (const auto& record : sink_->records())
            if (record.type == type) out.push_back(record.message);
        return out;
    }

private:
    std::shared_ptr<oslog::CapturingSink> sink_ = std::make_shared<oslog::CapturingSink>();
};

}  // namespace audiotest
