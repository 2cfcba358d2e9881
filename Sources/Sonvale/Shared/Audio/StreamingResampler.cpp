/*
 * Resamples successive buffers as one stream by keeping a converter alive between calls. convert()
 * takes over the samples saved by an earlier failure, drains the converter if the input format
 * changed, then has convertInto() copy or resample the buffer. Feeding and draining both go
 * through pull(), which runs the converter until a given status. converter_ and pending_ carry the
 * stream from call to call, and a failing call puts earlier audio back into pending_.
 */
#include "Sonvale/Shared/Audio/StreamingResampler.hpp"

#include <utility>

#include "Sonvale/Shared/Audio/AudioConverterError.hpp"

namespace sonvale {

namespace {

// The size of one step, not a limit on the output: pull() repeats until the converter reports the
// stop status.
constexpr std::uint32_t outputBlockFrames = 4096;

}  // namespace

bool StreamingResampler::isTargetFormat(const avf::AudioFormat& format) const {
    const avf::AudioFormat& target = passThrough_.targetFormat();
    return format.sampleRate() == target.sampleRate() && format.channelCount() == target.channelCount() &&
           format.commonFormat() == target.commonFormat() && format.isInterleaved() == target.isInterleaved();
}

void StreamingResampler::pull(std::vector<float>& out, const avf::AudioConverterInputBlock& input,
                              avf::AudioConverterOutputStatus stop) {
    // Made once and kept across converter resets, since each converter here is created with the
    // same target format as output.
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
        // Tested after the append, so samples delivered together with the final status are kept.
        // Feeding stops at inputRanDry, draining at endOfStream.
        if (result.status == stop || result.status == avf::AudioConverterOutputStatus::endOfStream) return;
    }
}

void StreamingResampler::drainInto(std::vector<float>& out) {
    if (!converter_) return;
    pull(out, [](std::uint32_t, avf::AudioConverterInputStatus& status) -> const avf::PCMBuffer* {
        status = avf::AudioConverterInputStatus::endOfStream;
        return nullptr;
    }, avf::AudioConverterOutputStatus::endOfStream);
    // The converter has been told that its input ended, so the next buffer needs a new one.
    converter_.reset();
}

std::vector<float> StreamingResampler::drain() {
    std::vector<float> out = std::exchange(pending_, {});
    try {
        drainInto(out);
    } catch (...) {
        pending_ = std::move(out);
        throw;
    }
    return out;
}

void StreamingResampler::reset() {
    converter_.reset();
    pending_.clear();
}

std::vector<float> StreamingResampler::convert(const avf::PCMBuffer& buffer) {
    // What came before this buffer (the samples kept from a failed call, the tail of the last
    // format) is audio of the stream: when this buffer fails, it waits for the next call.
    std::vector<float> out = std::exchange(pending_, {});
    std::size_t before = out.size();
    try {
        // This also runs when the new buffer is already in the target format, so the old tail
        // comes out ahead of the copied samples.
        if (converter_ && !(converter_->inputFormat() == buffer.format())) {
            drainInto(out);
            // The drained tail now counts as earlier audio: with 10 pending and 5 drained samples,
            // a failure in convertInto() cuts back to 15, not 10.
            before = out.size();
        }
        convertInto(out, buffer);
    } catch (...) {
        out.resize(before);
        pending_ = std::move(out);
        throw;
    }
    return out;
}

void StreamingResampler::convertInto(std::vector<float>& out, const avf::PCMBuffer& buffer) {
    const avf::AudioFormat& target = passThrough_.targetFormat();
    if (isTargetFormat(buffer.format())) {
        std::vector<float> copied = passThrough_.resampleBuffer(buffer);
        out.insert(out.end(), copied.begin(), copied.end());
        return;
    }
    if (buffer.frameLength() == 0) return;
    if (!converter_) {
        if (AudioConverter::expansionRefusal(buffer.format().sampleRate(), target.sampleRate()))
            throw AudioConverterError::failedToCreateBuffer();
        converter_ = avf::AudioConverter::make(buffer.format(), target);
        if (!converter_) throw AudioConverterError::failedToCreateConverter();
    }
    // The buffer is handed over once; then the converter has no data for now and keeps
    // what it could not finish for the next buffer.
    const avf::PCMBuffer* unread = &buffer;
    // The status is chosen before the exchange clears the pointer: the first call gives the
    // buffer, later ones report noDataNow, which lets pull() end with inputRanDry.
    pull(out, [&](std::uint32_t, avf::AudioConverterInputStatus& status) {
        status = unread ? avf::AudioConverterInputStatus::haveData : avf::AudioConverterInputStatus::noDataNow;
        return std::exchange(unread, nullptr);
    }, avf::AudioConverterOutputStatus::inputRanDry);
}

}  // namespace sonvale
