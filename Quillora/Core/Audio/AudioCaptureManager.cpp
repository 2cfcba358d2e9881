#include "Quillora/Core/Audio/AudioCaptureManager.hpp"

#include <algorithm>
#include <cstring>

#include "Quillora/Log/AppLog.hpp"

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
    auto converter = avf::AudioConverter::make(*inputFormat, *targetFormat);
    if (!converter) throw AudioCaptureError::conversionFailed();
    targetFormat_ = targetFormat;
    converter_ = std::move(converter);

    {
        std::lock_guard lock(buffersMutex_);
        accumulatedBuffers_.clear();
    }
    vad_.lastSpeechTime.reset();

    try {
        engine_.installTap(config.bufferSize, *inputFormat,
                           [this](const avf::PCMBuffer& buffer) { processBuffer(buffer); });
        engine_.start();
    } catch (const avf::AudioDeviceError& error) {
        engine_.removeTap();
        converter_.reset();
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

void AudioCaptureManager::processBuffer(const avf::PCMBuffer& buffer) {
    const double inputRate = buffer.format().sampleRate();
    const auto capacity = static_cast<uint32_t>(config.sampleRate / inputRate * buffer.frameLength());
    if (capacity == 0) return;

    // The capacity is the buffer's share rounded down, so the converter keeps the fractions
    // (and its filter's delay) back; once they add up to a whole output buffer it fills the
    // output from them alone and does not ask for this buffer. The earlier audio is kept
    // and the conversion goes on until the buffer has been taken, or it would be lost.
    bool handedOver = false;
    while (!handedOver) {
        auto output = avf::PCMBuffer::make(*targetFormat_, capacity);
        if (!output) return;
        auto result =
            converter_->convert(*output, [&](uint32_t, avf::AudioConverterInputStatus& status) -> const avf::PCMBuffer* {
                if (handedOver) {
                    status = avf::AudioConverterInputStatus::noDataNow;
                    return nullptr;
                }
                handedOver = true;
                status = avf::AudioConverterInputStatus::haveData;
                return &buffer;
            });
        if (result.status == avf::AudioConverterOutputStatus::error || output->frameLength() == 0) return;
        keep(std::move(*output));
    }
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
    converter_.reset();

    std::vector<avf::PCMBuffer> buffers;
    {
        std::lock_guard lock(buffersMutex_);
        buffers.swap(accumulatedBuffers_);
    }
    return mergeBuffers(buffers);
}

// The converter still holds the last few milliseconds of the recording (its filter's
// delay); they belong to the recording.
void AudioCaptureManager::drainConverter() {
    if (!converter_) return;
    for (int round = 0; round < 64; ++round) {
        auto output = avf::PCMBuffer::make(*targetFormat_, 4096);
        if (!output) return;
        auto result = converter_->convert(*output, [](uint32_t, avf::AudioConverterInputStatus& status) {
            status = avf::AudioConverterInputStatus::endOfStream;
            return static_cast<const avf::PCMBuffer*>(nullptr);
        });
        if (result.status == avf::AudioConverterOutputStatus::error) return;
        if (output->frameLength() > 0) {
            std::lock_guard lock(buffersMutex_);
            accumulatedBuffers_.push_back(std::move(*output));
        }
        if (result.status == avf::AudioConverterOutputStatus::endOfStream) return;
    }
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
