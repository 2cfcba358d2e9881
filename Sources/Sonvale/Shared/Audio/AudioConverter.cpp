#include "Sonvale/Shared/Audio/AudioConverter.hpp"

#include <algorithm>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <exception>
#include <filesystem>
#include <functional>
#include <utility>
#include <limits>
#include <mutex>

#include "Platform/Audio/AudioConverter.hpp"
#include "Platform/Audio/AudioFile.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"

namespace sonvale {
namespace {

constexpr uint32_t drainFrames = 4096;
// Frames read from a file per step, and converted frames delivered per step: a file is
// converted through these bounded blocks, never held whole.
constexpr uint32_t fileBlockFrames = 65536;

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

// Reserves room for `count` samples and maps its pages in one request: page by page, the
// first touch of a long result costs one fault per page, which is most of a file
// conversion's time. Without the request (older kernels) the pages come by faults as before.
void reserveMapped(std::vector<float>& result, size_t count) {
    result.reserve(count);
    static const uintptr_t pageSize = uintptr_t(::sysconf(_SC_PAGESIZE));
    const uintptr_t start = (reinterpret_cast<uintptr_t>(result.data()) + pageSize - 1) & ~(pageSize - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(result.data() + count)) & ~(pageSize - 1);
#ifdef MADV_POPULATE_WRITE
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#endif
}

// Refuses a conversion whose output would outgrow its source beyond reason.
void checkExpansion(double sourceRate, double targetRate) {
    if (AudioConverter::expansionRefusal(sourceRate, targetRate)) throw AudioConverterError::failedToCreateBuffer();
}

// The linear path's arithmetic, fed the mono mix block by block: output i interpolates
// between mono samples k and k + 1 around position ratio × i.
class LinearResampler {
public:
    LinearResampler(double ratio, size_t expectedLength, std::vector<float>& result)
        : ratio_(ratio), expectedLength_(expectedLength), result_(result) {}

    /// Takes the next mono samples and emits every output they complete.
    void append(const float* mono, size_t count) {
        window_.insert(window_.end(), mono, mono + count);
        const size_t end = windowStart_ + window_.size();
        while (result_.size() < expectedLength_) {
            const auto [k, fraction] = position(result_.size());
            if (k + 1 >= end) break;
            result_.push_back((1 - fraction) * at(k) + at(k + 1) * fraction);
        }
        // Keep only what the next output still needs.
        const size_t needed = std::min(position(result_.size()).first, end);
        window_.erase(window_.begin(), window_.begin() + ptrdiff_t(needed - windowStart_));
        windowStart_ = needed;
    }

    /// The source held `frames` samples in all: the outputs past its last pair.
    void finish(size_t frames) {
        const auto length = frameCount(std::floor(double(frames) / ratio_));
        if (!length) throw AudioConverterError::failedToCreateBuffer();
        if (result_.size() > *length) result_.resize(*length);
        while (result_.size() < *length) {
            const size_t k = position(result_.size()).first;
            result_.push_back(k < frames && k >= windowStart_ && k - windowStart_ < window_.size() ? at(k) : 0.0f);
        }
    }

private:
    std::pair<size_t, float> position(size_t i) const {
        const double p = ratio_ * double(i);
        const double whole = std::floor(p);
        return {size_t(whole), float(p - whole)};
    }
    float at(size_t k) const { return window_[k - windowStart_]; }

    double ratio_;
    size_t expectedLength_;
    std::vector<float>& result_;
    std::vector<float> window_;  // mono samples windowStart_ ..< windowStart_ + size
    size_t windowStart_ = 0;
};

// The mono mix of a buffer of three or more float channels, frames [0, frameLength).
void mixToMono(const avf::PCMBuffer& buffer, std::vector<float>& mono) {
    const float* const* channels = buffer.floatChannelData();
    const uint32_t channelCount = buffer.format().channelCount();
    const size_t frames = buffer.frameLength();
    const size_t stride = buffer.stride();
    const bool interleaved = buffer.format().isInterleaved();
    const float scale = 1.0f / float(channelCount);
    mono.resize(frames);
    for (size_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (uint32_t c = 0; c < channelCount; ++c) sum += interleaved ? channels[0][i * stride + c] : channels[c][i];
        mono[i] = sum * scale;
    }
}

// Converts a stream through the platform converter one bounded block at a time: `nextBlock`
// refills `block` and says whether it holds frames (false at the end of the stream), and the
// converted frames are appended to `result`. Memory holds the result and one block of each
// side, however long the stream.
void convertInBlocks(avf::AudioConverter& converter, const avf::AudioFormat& outputFormat, const avf::PCMBuffer& block,
                     const std::function<bool()>& nextBlock, std::vector<float>& result) {
    auto output = avf::PCMBuffer::make(outputFormat, fileBlockFrames);
    if (!output) throw AudioConverterError::failedToCreateBuffer();

    // The block runs inside the converter's call, which turns exceptions into a status: the
    // source's own error (a file's read error) is kept here and thrown as it was.
    std::exception_ptr readError;
    bool ended = false;
    const avf::AudioConverterInputBlock input = [&](uint32_t, avf::AudioConverterInputStatus& status) -> const avf::PCMBuffer* {
        bool more = false;
        if (!ended) {
            try {
                more = nextBlock();
            } catch (...) {
                readError = std::current_exception();
            }
        }
        if (!more) {
            ended = true;
            status = avf::AudioConverterInputStatus::endOfStream;
            return nullptr;
        }
        status = avf::AudioConverterInputStatus::haveData;
        return &block;
    };
    while (true) {
        const auto converted = converter.convert(*output, input);
        if (readError) std::rethrow_exception(readError);
        if (converted.status == avf::AudioConverterOutputStatus::error)
            throw AudioConverterError::conversionFailed(
                converted.error ? std::optional<std::string>(converted.error->localizedDescription()) : std::nullopt);
        appendFirstChannel(*output, result);
        if (converted.status == avf::AudioConverterOutputStatus::endOfStream) break;
    }
}

}  // namespace

std::optional<std::string> AudioConverter::expansionRefusal(double sourceRate, double targetRate) {
    if (targetRate <= sourceRate * maximumExpansion) return std::nullopt;
    // Whole rates (all real ones) print without a fraction.
    auto rate = [](double value) {
        return std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15
                   ? std::to_string(static_cast<long long>(value))
                   : shortestString(value);
    };
    return rate(sourceRate) + " Hz audio would grow more than " + rate(maximumExpansion) + " times to reach " +
           rate(targetRate) + " Hz";
}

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
    checkExpansion(buffer.format().sampleRate(), format.sampleRate());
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

    logConversion(buffer.frameLength(), result.size());
    return result;
}

void AudioConverter::logConversion(size_t sourceFrames, size_t resultFrames) const {
    if (!debug_) return;
    logger_.debug("Audio conversion: " + std::to_string(sourceFrames) + " samples → " + std::to_string(resultFrames) +
                  " samples, ratio: " + shortestString(double(resultFrames) / double(sourceFrames)));
}

std::vector<float> AudioConverter::linearResample(const avf::PCMBuffer& buffer, const avf::AudioFormat& format) const {
    if (!buffer.floatChannelData()) throw AudioConverterError::failedToCreateBuffer();
    std::vector<float> mono;
    mixToMono(buffer, mono);

    const double sourceRate = buffer.format().sampleRate();
    const double targetRate = format.sampleRate();
    if (sourceRate == targetRate) return mono;

    const double ratio = sourceRate / targetRate;
    const auto outputLength = frameCount(std::floor(double(mono.size()) / ratio));
    if (!outputLength) throw AudioConverterError::failedToCreateBuffer();
    std::vector<float> result;
    result.reserve(*outputLength);
    LinearResampler resampler(ratio, *outputLength, result);
    resampler.append(mono.data(), mono.size());
    resampler.finish(mono.size());
    if (debug_)
        logger_.debug("Manual resampling: " + std::to_string(buffer.format().channelCount()) + " channels → mono, " +
                      shortestString(sourceRate) + "Hz → " + shortestString(targetRate) + "Hz");
    return result;
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& url) const {
    auto file = avf::AudioFile::openForReading(url);
    const auto length = frameCount(double(file.length()));
    if (!length) throw AudioConverterError::failedToCreateBuffer();
    // The length is what the file's header claims. Room is reserved for at most one sample
    // per byte of the file: a short file claiming billions of frames must not take gigabytes
    // up front. A file that really holds more (strongly compressed) grows the result as read.
    std::error_code sizeError;
    const uintmax_t fileBytes = std::filesystem::file_size(url, sizeError);
    const uint32_t reservable =
        sizeError ? *length : uint32_t(std::min<uintmax_t>(*length, std::max<uintmax_t>(fileBytes, fileBlockFrames)));
    const avf::AudioFormat& format = file.processingFormat();
    const double sourceRate = format.sampleRate();
    const double targetRate = targetFormat_.sampleRate();
    if (!isTargetFormat(format)) checkExpansion(sourceRate, targetRate);

    auto block = avf::PCMBuffer::make(format, std::max<uint32_t>(1, std::min(*length, fileBlockFrames)));
    if (!block) throw AudioConverterError::failedToCreateBuffer();
    size_t framesRead = 0;
    // The next block of the file; false at its end. A read error passes on unchanged.
    auto readBlock = [&] {
        file.read(*block);
        framesRead += block->frameLength();
        return block->frameLength() > 0;
    };

    std::vector<float> result;
    if (isTargetFormat(format)) {
        reserveMapped(result, reservable);
        while (readBlock()) appendFirstChannel(*block, result);
        return result;
    }

    if (format.channelCount() >= 3) {
        std::vector<float> mono;
        if (sourceRate == targetRate) {
            reserveMapped(result, reservable);
            while (readBlock()) {
                mixToMono(*block, mono);
                result.insert(result.end(), mono.begin(), mono.end());
            }
            return result;
        }
        const double ratio = sourceRate / targetRate;
        const auto outputLength = frameCount(std::floor(double(*length) / ratio));
        if (!outputLength) throw AudioConverterError::failedToCreateBuffer();
        reserveMapped(result, size_t(std::floor(double(reservable) / ratio)));
        LinearResampler resampler(ratio, *outputLength, result);
        while (readBlock()) {
            mixToMono(*block, mono);
            resampler.append(mono.data(), mono.size());
        }
        resampler.finish(framesRead);
        if (debug_)
            logger_.debug("Manual resampling: " + std::to_string(format.channelCount()) + " channels → mono, " +
                          shortestString(sourceRate) + "Hz → " + shortestString(targetRate) + "Hz");
        return result;
    }

    auto converter = avf::AudioConverter::make(format, targetFormat_);
    if (!converter) throw AudioConverterError::failedToCreateConverter();
    const auto capacity = frameCount(std::ceil(targetRate / sourceRate * double(reservable)));
    if (!capacity) throw AudioConverterError::failedToCreateBuffer();
    reserveMapped(result, *capacity);
    convertInBlocks(*converter, targetFormat_, *block, readBlock, result);
    logConversion(framesRead, result.size());
    return result;
}

std::vector<float> AudioConverter::resampleAudioFile(const std::string& path) const {
    // Like a file URL made from a path: relative paths are taken from the working folder.
    return resampleAudioFile(std::filesystem::absolute(std::filesystem::path(path)));
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sampleRate) const {
    if (samples.empty()) return {};
    if (sampleRate == targetFormat_.sampleRate()) return std::vector<float>(samples.begin(), samples.end());
    return resampleWithAVAudio(samples, sampleRate, targetFormat_.sampleRate());
}

std::vector<float> AudioConverter::resampleWithAVAudio(std::span<const float> samples, double sourceRate,
                                                       double targetRate) const {
    auto sourceFormat = avf::AudioFormat::make(avf::CommonFormat::pcmFormatFloat32, sourceRate, 1, false);
    if (!sourceFormat) throw AudioConverterError::failedToCreateSourceFormat();
    const auto count = frameCount(double(samples.size()));
    if (!count) throw AudioConverterError::failedToCreateBuffer();
    auto block = avf::PCMBuffer::make(*sourceFormat, std::min(*count, fileBlockFrames));
    if (!block) throw AudioConverterError::failedToCreateBuffer();
    auto destination = avf::AudioFormat::make(avf::CommonFormat::pcmFormatFloat32, targetRate, 1, false);
    if (!destination) throw AudioConverterError::failedToCreateSourceFormat();
    checkExpansion(sourceRate, targetRate);

    auto converter = avf::AudioConverter::make(*sourceFormat, *destination);
    if (!converter) throw AudioConverterError::failedToCreateConverter();
    const auto capacity = frameCount(std::ceil(targetRate / sourceRate * double(*count)));
    if (!capacity) throw AudioConverterError::failedToCreateBuffer();
    std::vector<float> result;
    result.reserve(*capacity);
    size_t next = 0;
    const auto nextBlock = [&] {
        const size_t frames = std::min(samples.size() - next, size_t(block->frameCapacity()));
        std::copy_n(samples.data() + next, frames, block->floatChannelData()[0]);
        block->setFrameLength(uint32_t(frames));
        next += frames;
        return frames > 0;
    };
    convertInBlocks(*converter, *destination, *block, nextBlock, result);
    logConversion(*count, result.size());
    return result;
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
