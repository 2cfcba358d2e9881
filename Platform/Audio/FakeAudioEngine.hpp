#pragma once
// An input device for tests: the test plays the audio thread and hands buffers to the tap
// itself, in the device's format; starting can be made to fail, and the device can be made
// to have no input or no sound server.

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "Platform/Audio/AudioEngine.hpp"

namespace avf {

class FakeAudioEngine : public AudioEngine {
public:
    /// The default input records in `format` (48 kHz mono float by default).
    FakeAudioEngine();

    void setInputDevice(std::optional<std::string> uid) override;
    std::optional<std::string> inputDevice() const override;
    std::optional<AudioFormat> inputFormat() override;
    void installTap(uint32_t bufferSize, const AudioFormat& format, AudioTapBlock block) override;
    void removeTap() override;
    void start() override;
    void stop() override;
    bool isRunning() const override;

    // The scripted devices: the default input's format (none: no input device), and the
    // formats of devices chosen by UID (a UID missing here records in the default's format).
    void setDefaultFormat(std::optional<AudioFormat> format);
    void setDeviceFormat(const std::string& uid, std::optional<AudioFormat> format);
    /// The next start() throws AudioDeviceError with this text.
    void failStart(std::optional<std::string> reason);
    /// inputFormat() throws as with no sound server.
    void setUnreachable(bool unreachable);

    /// Hands a buffer to the tap as the engine's thread would (on the calling thread).
    /// False when no tap is installed or the engine is not running.
    bool deliver(const PCMBuffer& buffer);
    /// A buffer of `frames` frames in the tap's format, every sample `value`.
    PCMBuffer makeBuffer(uint32_t frames, float value) const;
    /// Frames the next removeTap() hands over as the last, shorter buffer.
    void setUndeliveredTail(std::optional<PCMBuffer> tail);

    /// Every device choice made, in order (none: the default input).
    std::vector<std::optional<std::string>> deviceChoices() const;
    uint32_t tapBufferSize() const;

private:
    mutable std::mutex mutex_;  // the test's audio thread and the controlling thread meet here
    std::optional<AudioFormat> defaultFormat_;
    std::map<std::string, std::optional<AudioFormat>> deviceFormats_;
    std::optional<std::string> device_;
    std::vector<std::optional<std::string>> choices_;
    std::optional<std::string> startFailure_;
    bool unreachable_ = false;
    bool running_ = false;
    std::optional<AudioFormat> tapFormat_;
    uint32_t tapBufferSize_ = 0;
    AudioTapBlock block_;
    std::optional<PCMBuffer> tail_;
    // Deliveries run outside the lock; removeTap() waits for a running one to finish.
    int deliveriesRunning_ = 0;
    std::condition_variable deliveryDone_;
};

}  // namespace avf
