#include "Sonvale/Shared/Audio/AudioConverter.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "Platform/Audio/AudioConverter.hpp"
#include "Platform/Audio/AudioFile.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"

namespace sonvale {
namespace {

constexpr uint32_t drainFrames = 4096;

// Appends the valid frames of the buffer's first channel, in one block copy when the layout
// allows it.
void appendFirstChannel(const avf::PCMBuffer& buffer, std::vector<float>& result) {
    const uint32_t frames = buffer.frameLength();
    if (frames == 0) return;
    const float* const* channels = buffer.floatChannelData();
    if (channels && buffer.stride() == 1) {
        result.insert(result.end(), channels[0], channels[0] + frames);
        return;
    }
    const auto samples = buffer.channelSamples(0);
    result.insert(result.end(), samples.begin(), samples.end());
}

std::optional<uint32_t> frameCount(double frames) {
    if (!(frames >= 0) || frames > double(std::numeric_limits<uint32_t>::max())) return std::nullopt;
    return uint32_t(frames);
}

}  // namespace

avf::AudioFormat AudioConverter::defaultTargetFormat() {
    return *avf::AudioFormat::make(avf::CommonFormat::pcmFormatFloat32, 16000, 1, false);
}

AudioConverter::AudioConverter(std::optional<avf::AudioFormat> targetFormat, bool debug)
    : logger_("AudioConverter"), targetFormat_(targetFormat.value_or(defaultTargetFormat())), debug_(debug) {}

bool AudioConverter::isTargetFormat(const avf::AudioFormat& format) const {
    return format.sampleRate() == targetFormat_.sampleRate() && format.channelCount() == targetFormat_.channelCount() &&
           format.commonFormat() == targetFormat_.commonFormat() && format.isInterleaved() == targetFormat_.isInterleaved();
}

std::vector<float> AudioConverter::resampleBuffer(const avf::PCMBuffer& buffer) const {
    if (isTargetFormat(buffer.format())) {
        // A target of integer samples still gives its samples, as floats, rather than nothing.
        std::vector<float> result;
        appendFirstChannel(buffer, result);
        return result;
    }
    return convertBuffer(buffer, targetFormat_);
}

std::vector<float> AudioConverter::convertBuffer(const avf::PCMBuffer& buffer, const avf::AudioFormat& format) const {
    if (buffer.format().channelCount() >= 3) return linearResample(buffer, format);

    auto converter = avf::AudioConverter::make(buffer.format(), format);
    if (!converter) throw AudioConverterError::failedToCreateConverter();

    const double sourceRate = buffer.format().sampleRate();
    const auto capacity = frameCount(std::ceil(format.sampleRate() / sourceRate * double(buffer.frameLength())));
    if (!capacity) throw AudioConverterError::failedToCreateBuffer();
    std::vector<float> result;
    result.reserve(*capacity);

    // The whole source is handed over on the first poll; every later poll ends the stream.
    std::mutex handOverLock;  // guards `handedOver`, read and set inside the converter's call
    bool handedOver = false;
    const avf::AudioConverterInputBlock input = [&](uint32_t, avf::AudioConverterInputStatus& status) -> const avf::PCMBuffer* {
        std::lock_guard lock(handOverLock);
        if (handedOver) {
            status = avf::AudioConverterInputStatus::endOfStream;
            return nullptr;
        }
        handedOver = true;
        status = avf::AudioConverterInputStatus::haveData;
        return &buffer;
    };

    auto convertInto = [&](avf::PCMBuffer& output) {
        const auto converted = converter->convert(output, input);
        if (converted.status == avf::AudioConverterOutputStatus::error)
            throw AudioConverterError::conversionFailed(
                converted.error ? std::optional<std::string>(converted.error->localizedDescription()) : std::nullopt);
        appendFirstChannel(output, result);
        return converted.status;
    };

    // An empty source has no first output buffer to fill; the drain still runs.
    if (*capacity > 0) {
        auto first = avf::PCMBuffer::make(format, *capacity);
        if (!first) throw AudioConverterError::failedToCreateBuffer();
        convertInto(*first);
    }
    // The drain runs at least once, even after an end reported by the first conversion.
    auto drain = avf::PCMBuffer::make(format, drainFrames);
    if (!drain) throw AudioConverterError::failedToCreateBuffer();
    while (convertInto(*drain) != avf::AudioConverterOutputStatus::endOfStream) {
    }

    if (debug_) {
        const double frames = buffer.frameLength();
        logger_.debug("Audio conversion: " + std::to_string(buffer.frameLength()) + " samples → " +
                      std::to_string(result.size()) + " samples, ratio: " + shortestString(double(result.size()) / frames));
    }
    return result;
}

std::vector<float> AudioConverter::linearResample(const avf::PCMBuffer& buffer, const avf::AudioFormat& format) const {
    const float* const* channels = buffer.floatChannelData();
    if (!channels) throw AudioConverterError::failedToCreateBuffer();

    const uint32_t channelCount = buffer.format().channelCount();
    const size_t frames = buffer.frameLength();
    const size_t stride = buffer.stride();
    const bool interleaved = buffer.format().isInterleaved();
    const float scale = 1.0f / float(channelCount);
    std::vector<float> mono(frames);
    for (size_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (uint32_t c = 0; c < channelCount; ++c) sum += interleaved ? channels[0][i * stride + c] : channels[c][i];
        mono[i] = sum * scale;
    }

    const double sourceRate = buffer.format().sampleRate();
    const double targetRate = format.sampleRate();
    if (sourceRate == targetRate) return mono;

    const double ratio = sourceRate / targetRate;
    const auto outputLength = frameCount(std::floor(double(frames) / ratio));
    if (!outputLength) throw AudioConverterError::failedToCreateBuffer();
    std::vector<float> result(*outputLength, 0.0f);
    for (size_t i = 0; i < result.size(); ++i) {
        const double position = ratio * double(i);
        const double whole = std::floor(position);
        const size_t k = size_t(whole);
        const float fraction = float(position - whole);
        if (k + 1 < frames) result[i] = (1 - fraction) * mono[k] + mono[k + 1] * fraction;
        else if (k < frames) result[i] = mono[k];
    }
    if (debug_)
        logger_.debug("Manual resampling: " + std::to_string(channelCount) + " channels → mono, " +
                      shortestString(sourceRate) + "Hz → " + shortestString(targetRate) + "Hz");
    return result;
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& url) const {
    auto file = avf::AudioFile::openForReading(url);
    const auto length = frameCount(double(file.length()));
    if (!length) throw AudioConverterError::failedToCreateBuffer();
    auto buffer = avf::PCMBuffer::make(file.processingFormat(), *length);
    if (!buffer) throw AudioConverterError::failedToCreateBuffer();
    file.read(*buffer);
    return resampleBuffer(*buffer);
}

std::vector<float> AudioConverter::resampleAudioFile(const std::string& path) const {
    // Like a file URL made from a path: relative paths are taken from the working folder.
    return resampleAudioFile(std::filesystem::absolute(std::filesystem::path(path)));
}

std::vector<float> AudioConverter::resample(const std::vector<float>& samples, double sampleRate) const {
    if (samples.empty()) return {};
    if (sampleRate == targetFormat_.sampleRate()) return samples;
    return resampleWithAVAudio(samples, sampleRate, targetFormat_.sampleRate());
}

std::vector<float> AudioConverter::resampleWithAVAudio(const std::vector<float>& samples, double sourceRate,
                                                       double targetRate) const {
    auto sourceFormat = avf::AudioFormat::make(avf::CommonFormat::pcmFormatFloat32, sourceRate, 1, false);
    if (!sourceFormat) throw AudioConverterError::failedToCreateSourceFormat();
    const auto count = frameCount(double(samples.size()));
    if (!count) throw AudioConverterError::failedToCreateBuffer();
    auto buffer = avf::PCMBuffer::make(*sourceFormat, *count);
    if (!buffer) throw AudioConverterError::failedToCreateBuffer();
    buffer->setFrameLength(*count);
    std::memcpy(buffer->floatChannelData()[0], samples.data(), samples.size() * sizeof(float));
    auto destination = avf::AudioFormat::make(avf::CommonFormat::pcmFormatFloat32, targetRate, 1, false);
    if (!destination) throw AudioConverterError::failedToCreateSourceFormat();
    return convertBuffer(*buffer, *destination);
}

avf::PCMBuffer AudioConverter::extractAVAudioPCMBuffer(const avf::SampleBuffer& sampleBuffer) const {
    if (!sampleBuffer.formatDescription) throw AudioConverterError::sampleBufferFormatMissing();
    auto format = avf::AudioFormat::make(*sampleBuffer.formatDescription);
    if (!format) throw AudioConverterError::failedToCreateSourceFormat();
    const auto frames = sampleBuffer.numSamples < 0 ? std::nullopt : frameCount(double(sampleBuffer.numSamples));
    if (!frames) throw AudioConverterError::failedToCreateBuffer();
    auto buffer = avf::PCMBuffer::make(*format, *frames);
    if (!buffer) throw AudioConverterError::failedToCreateBuffer();
    buffer->setFrameLength(*frames);
    if (*frames != 0) {
        const avf::OSStatus status = avf::copyPCMDataIntoAudioBufferList(sampleBuffer, 0, *frames, *buffer);
        if (status != avf::noErr) throw AudioConverterError::sampleBufferCopyFailed(status);
    }
    return std::move(*buffer);
}

std::vector<float> AudioConverter::resampleSampleBuffer(const avf::SampleBuffer& sampleBuffer) const {
    const avf::PCMBuffer buffer = extractAVAudioPCMBuffer(sampleBuffer);
    return convertBuffer(buffer, targetFormat_);
}

}  // namespace sonvale
