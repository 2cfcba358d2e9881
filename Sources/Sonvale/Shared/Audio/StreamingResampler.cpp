#include "Sonvale/Shared/Audio/StreamingResampler.hpp"

#include <utility>

#include "Sonvale/Shared/Audio/AudioConverterError.hpp"

namespace sonvale {

namespace {

constexpr std::uint32_t outputBlockFrames = 4096;

}  // namespace

bool StreamingResampler::isTargetFormat(const avf::AudioFormat& format) const {
    const avf::AudioFormat& target = passThrough_.targetFormat();
    return format.sampleRate() == target.sampleRate() && format.channelCount() == target.channelCount() &&
           format.commonFormat() == target.commonFormat() && format.isInterleaved() == target.isInterleaved();
}

void StreamingResampler::pull(std::vector<float>& out, const avf::AudioConverterInputBlock& input,
                              avf::AudioConverterOutputStatus stop) {
    if (!block_) block_ = avf::PCMBuffer::make(converter_->outputFormat(), outputBlockFrames);
    if (!block_) throw AudioConverterError::failedToCreateBuffer();
    avf::PCMBuffer& block = *block_;
    for (;;) {
        const avf::AudioConverterResult result = converter_->convert(block, input);
        if (result.status == avf::AudioConverterOutputStatus::error) {
            converter_.reset();
            throw AudioConverterError::conversionFailed(
                result.error ? std::optional<std::string>(result.error->localizedDescription()) : std::nullopt);
        }
        const auto samples = block.channelSamples(0);
        out.insert(out.end(), samples.begin(), samples.end());
        if (result.status == stop || result.status == avf::AudioConverterOutputStatus::endOfStream) return;
    }
}

void StreamingResampler::drainInto(std::vector<float>& out) {
    if (!converter_) return;
    pull(out, [](std::uint32_t, avf::AudioConverterInputStatus& status) -> const avf::PCMBuffer* {
        status = avf::AudioConverterInputStatus::endOfStream;
        return nullptr;
    }, avf::AudioConverterOutputStatus::endOfStream);
    converter_.reset();
}

std::vector<float> StreamingResampler::drain() {
    std::vector<float> out;
    drainInto(out);
    return out;
}

std::vector<float> StreamingResampler::convert(const avf::PCMBuffer& buffer) {
    std::vector<float> out;
    const avf::AudioFormat& target = passThrough_.targetFormat();
    if (converter_ && !(converter_->inputFormat() == buffer.format())) drainInto(out);
    if (isTargetFormat(buffer.format())) {
        std::vector<float> copied = passThrough_.resampleBuffer(buffer);
        out.insert(out.end(), copied.begin(), copied.end());
        return out;
    }
    if (buffer.frameLength() == 0) return out;
    if (!converter_) {
        if (AudioConverter::expansionRefusal(buffer.format().sampleRate(), target.sampleRate()))
            throw AudioConverterError::failedToCreateBuffer();
        converter_ = avf::AudioConverter::make(buffer.format(), target);
        if (!converter_) throw AudioConverterError::failedToCreateConverter();
    }
    // The buffer is handed over once; then the converter has no data for now and keeps
    // what it could not finish for the next buffer.
    const avf::PCMBuffer* unread = &buffer;
    pull(out, [&](std::uint32_t, avf::AudioConverterInputStatus& status) {
        status = unread ? avf::AudioConverterInputStatus::haveData : avf::AudioConverterInputStatus::noDataNow;
        return std::exchange(unread, nullptr);
    }, avf::AudioConverterOutputStatus::inputRanDry);
    return out;
}

}  // namespace sonvale
