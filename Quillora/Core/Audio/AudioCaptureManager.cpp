#include "Quillora/Core/Audio/AudioCaptureManager.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "Platform/DSP/Vector.hpp"
#include "Quillora/Log/AppLog.hpp"
#include "Sonvale/Shared/Audio/AudioConverterError.hpp"

namespace quillora {

namespace {

const oslog::Logger& logger() {
    static const oslog::Logger instance = appLogger("AudioCapture");
    return instance;
}

}  // namespace

AudioCaptureManager::AudioCaptureManager(Config config, avf::AudioEngine& engine, avf::AudioHardware& hardware,
                                         VoiceActivityDetector::Clock clock)
    : config(config), engine_(engine), hardware_(hardware), vad_(std::move(clock)) {}

AudioCaptureManager::~AudioCaptureManager() {
    if (isCapturing_) stopCapture();
}

void AudioCaptureManager::startCapture(const std::optional<std::string>& deviceUID) {
    if (isCapturing_) return;

    if (deviceUID && *deviceUID != "auto") {
        setInputDevice(*deviceUID);
    } else {
        // "auto" is the system's default input, also after an earlier explicit choice.
        engine_.setInputDevice(std::nullopt);
    }

    std::optional<avf::AudioFormat> inputFormat;
    try {
        inputFormat = engine_.inputFormat();
    } catch (const avf::AudioDeviceError& error) {
        throw AudioCaptureError::engineStartFailed(error.what());
    }
    if (!inputFormat) throw AudioCaptureError::noInputNode();

    auto targetFormat = avf::AudioFormat::make(avf::CommonFormat::pcmFormatFloat32, config.sampleRate, config.channels,
                                               false);
    if (!targetFormat) throw AudioCaptureError::conversionFailed();
    // A format no converter takes is refused now rather than buffer after buffer.
    if (!avf::AudioConverter::make(*inputFormat, *targetFormat)) throw AudioCaptureError::conversionFailed();
    targetFormat_ = targetFormat;
    resampler_.emplace(*targetFormat);

    {
        std::lock_guard lock(buffersMutex_);
        accumulatedBuffers_.clear();
    }
    vad_.lastSpeechTime.reset();
    nonFiniteReported_ = false;

    try {
        engine_.installTap(config.bufferSize, *inputFormat,
                           [this](const avf::PCMBuffer& buffer) { processBuffer(buffer); });
        engine_.start();
    } catch (const avf::AudioDeviceError& error) {
        engine_.removeTap();
        resampler_.reset();
        std::lock_guard lock(buffersMutex_);
        accumulatedBuffers_.clear();
        throw AudioCaptureError::engineStartFailed(error.what());
    }
    isCapturing_ = true;
}

void AudioCaptureManager::setInputDevice(const std::string& uid) {
    std::vector<avf::AudioInputDevice> devices;
    try {
        devices = hardware_.inputDevices();
    } catch (const avf::AudioDeviceError& error) {
        logger().log(oslog::LogType::info, std::string("Cannot list input devices, keeping the current one: ") +
                                               error.what());
        return;
    }
    auto found = std::find_if(devices.begin(), devices.end(), [&](const auto& device) { return device.uid == uid; });
    if (found == devices.end()) {
        // The device chosen before may be the one that went away (the headset unplugged):
        // keeping it would fail every later start while the system's default input works.
        const auto current = engine_.inputDevice();
        const bool currentPresent = !current || std::any_of(devices.begin(), devices.end(), [&](const auto& device) {
            return device.uid == *current;
        });
        if (!currentPresent) {
            logger().log(oslog::LogType::info, "Input device \"" + uid +
                                                   "\" is not present, nor the one used before: recording from the "
                                                   "default input");
            engine_.setInputDevice(std::nullopt);
            return;
        }
        logger().log(oslog::LogType::info, "Input device \"" + uid + "\" is not present, keeping the current one");
        return;
    }
    engine_.setInputDevice(uid);
}

namespace {

// The buffer with every sample that is not a number (NaN or an infinity, which a faulty driver
// or sound filter can hand over) made silence; none when every sample is a number. Such a
// sample would reach the recogniser, which refuses a whole recording holding one, spread
// through the resampler's filter to its neighbours, and make the level meaningless.
std::optional<avf::PCMBuffer> silencingNonFiniteSamples(const avf::PCMBuffer& buffer) {
    const float* const* channels = buffer.floatChannelData();
    if (channels == nullptr) return std::nullopt;
    const uint32_t channelCount = buffer.format().channelCount();
    const bool interleaved = buffer.format().isInterleaved();
    const std::size_t perPointer = static_cast<std::size_t>(buffer.frameLength()) * (interleaved ? channelCount : 1);
    const uint32_t pointers = interleaved ? 1 : channelCount;
    const auto finite = [&](const float* const* data) {
        for (uint32_t p = 0; p < pointers; ++p) {
            if (!dsp::allFinite(std::span<const float>(data[p], perPointer))) return false;
        }
        return true;
    };
    if (finite(channels)) return std::nullopt;
    avf::PCMBuffer cleaned = buffer.copy();
    float* const* data = cleaned.floatChannelData();
    for (uint32_t p = 0; p < pointers; ++p) {
        std::replace_if(data[p], data[p] + perPointer, [](float s) { return !std::isfinite(s); }, 0.0f);
    }
    return cleaned;
}

}  // namespace

void AudioCaptureManager::processBuffer(const avf::PCMBuffer& input) {
    std::optional<avf::PCMBuffer> cleaned = silencingNonFiniteSamples(input);
    if (cleaned && !std::exchange(nonFiniteReported_, true)) {
        logger().log(oslog::LogType::error, "The input device delivered samples that are not numbers; they are "
                                            "recorded as silence");
    }
    const avf::PCMBuffer& buffer = cleaned ? *cleaned : input;
    // One resampler carries its state from buffer to buffer, so the recording is as long as
    // the input however the device cuts its buffers; a conversion error drops that buffer only.
    std::vector<float> samples;
    try {
        samples = resampler_->convert(buffer);
    } catch (const sonvale::AudioConverterError& error) {
        logger().log(oslog::LogType::error, std::string("Dropping an input buffer that could not be converted: ") +
                                                error.what());
        return;
    }
    if (samples.empty()) return;
    keep(toBuffer(samples));
}

avf::PCMBuffer AudioCaptureManager::toBuffer(const std::vector<float>& samples) const {
    auto converted = avf::PCMBuffer::make(*targetFormat_, static_cast<uint32_t>(samples.size()));
    converted->setFrameLength(static_cast<uint32_t>(samples.size()));
    // The resampler gives the first channel; a target of more channels (dictation keeps one)
    // carries it in each.
    for (uint32_t c = 0; c < targetFormat_->channelCount(); ++c)
        std::memcpy(converted->floatChannelData()[c], samples.data(), sizeof(float) * samples.size());
    return std::move(*converted);
}

void AudioCaptureManager::keep(avf::PCMBuffer&& converted) {
    float level = VoiceActivityDetector::audioLevel(converted);
    if (onAudioLevel) onAudioLevel(level);
    {
        std::lock_guard lock(buffersMutex_);
        accumulatedBuffers_.push_back(std::move(converted));
    }
    if (vad_.updateSilenceTracking(level > vad_.silenceThresholdDb) && onSilenceTimeout) onSilenceTimeout();
}

std::optional<avf::PCMBuffer> AudioCaptureManager::stopCapture() {
    if (!isCapturing_) return std::nullopt;
    engine_.removeTap();
    engine_.stop();
    isCapturing_ = false;
    drainConverter();
    resampler_.reset();

    std::vector<avf::PCMBuffer> buffers;
    {
        std::lock_guard lock(buffersMutex_);
        buffers.swap(accumulatedBuffers_);
    }
    return mergeBuffers(buffers);
}

// The resampler still holds the last few milliseconds of the recording (its filter's
// delay); they belong to the recording.
void AudioCaptureManager::drainConverter() {
    if (!resampler_) return;
    std::vector<float> samples;
    try {
        samples = resampler_->drain();
    } catch (const sonvale::AudioConverterError&) {
        return;
    }
    if (samples.empty()) return;
    std::lock_guard lock(buffersMutex_);
    accumulatedBuffers_.push_back(toBuffer(samples));
}

std::optional<avf::PCMBuffer> AudioCaptureManager::mergeBuffers(const std::vector<avf::PCMBuffer>& buffers) {
    if (buffers.empty()) return std::nullopt;
    const avf::AudioFormat format = buffers.front().format();
    uint64_t total = 0;
    for (const auto& buffer : buffers) total += buffer.frameLength();
    if (total == 0 || total > UINT32_MAX) return std::nullopt;
    auto merged = avf::PCMBuffer::make(format, static_cast<uint32_t>(total));
    if (!merged) return std::nullopt;
    merged->setFrameLength(static_cast<uint32_t>(total));
    float* const* out = merged->floatChannelData();
    uint32_t offset = 0;
    for (const auto& buffer : buffers) {
        const float* const* in = buffer.floatChannelData();
        for (uint32_t c = 0; c < format.channelCount(); ++c) {
            std::memcpy(out[c] + offset, in[c], sizeof(float) * buffer.frameLength());
        }
        offset += buffer.frameLength();
    }
    return merged;
}

}  // namespace quillora
