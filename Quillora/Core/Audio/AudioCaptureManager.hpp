#pragma once
// Records the microphone for one dictation at a time: every buffer the input tap delivers
// is converted to the target format (16 kHz mono 32-bit float for dictation), its level is
// reported, it is kept, and the silence rule is applied; at the end the kept buffers are
// joined into one.
//
// startCapture() and stopCapture() are called on the main thread. onAudioLevel and
// onSilenceTimeout are called on the audio thread (set them before the first capture and
// post to the main thread from them).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/AudioConverter.hpp"
#include "Sonvale/Shared/Audio/StreamingResampler.hpp"
#include "Platform/Audio/AudioEngine.hpp"
#include "Platform/Audio/AudioHardware.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Quillora/Core/Audio/AudioCaptureError.hpp"
#include "Quillora/Core/Audio/VoiceActivityDetector.hpp"

namespace quillora {

class AudioCaptureManager {
public:
    struct Config {
        double sampleRate = 16000.0;  // Hz of the kept buffers
        uint32_t channels = 1;        // channels of the kept buffers
        uint32_t bufferSize = 4096;   // frames per tap call, in the device's own rate

        /// What dictation records: 16 kHz, mono, 4096-frame taps.
        static Config dictation() { return {}; }
    };

    /// The engine records; the hardware lists the devices a UID is looked up in. Both must
    /// outlive the manager. `clock` drives the silence rule (the steady clock when empty).
    AudioCaptureManager(Config config, avf::AudioEngine& engine, avf::AudioHardware& hardware,
                        VoiceActivityDetector::Clock clock = {});
    /// Stops a running capture and drops what it recorded.
    ~AudioCaptureManager();
    AudioCaptureManager(const AudioCaptureManager&) = delete;
    AudioCaptureManager& operator=(const AudioCaptureManager&) = delete;

    /// The level in dB of each kept buffer (audio thread).
    std::function<void(float level)> onAudioLevel;
    /// Speech was heard and then none for the silence timeout; repeated for every later quiet
    /// buffer (audio thread).
    std::function<void()> onSilenceTimeout;

    const Config config;

    /// Starts recording from the device with this UID; none or "auto" is the system's
    /// default input. A UID that matches no device records from the device used before.
    /// Does nothing while a capture runs. Throws AudioCaptureError.
    void startCapture(const std::optional<std::string>& deviceUID);

    /// Ends the capture and returns the whole recording as one buffer in the target format;
    /// none when nothing was captured or no capture ran.
    std::optional<avf::PCMBuffer> stopCapture();

    bool isCapturing() const { return isCapturing_; }
    VoiceActivityDetector& vad() { return vad_; }

private:
    void setInputDevice(const std::string& uid);
    void processBuffer(const avf::PCMBuffer& buffer);
    // Meters one converted buffer, keeps it and applies the silence rule (audio thread).
    void keep(avf::PCMBuffer&& converted);
    void drainConverter();
    // The converted samples as one buffer of the target format.
    avf::PCMBuffer toBuffer(const std::vector<float>& samples) const;
    static std::optional<avf::PCMBuffer> mergeBuffers(const std::vector<avf::PCMBuffer>& buffers);

    avf::AudioEngine& engine_;
    avf::AudioHardware& hardware_;
    VoiceActivityDetector vad_;
    bool isCapturing_ = false;
    // Made anew for each capture; used by the audio thread while the tap is installed and by
    // stopCapture() only after the tap is gone.
    std::optional<avf::AudioFormat> targetFormat_;
    std::optional<sonvale::StreamingResampler> resampler_;
    // Samples that are not numbers have been logged for this capture (audio thread).
    bool nonFiniteReported_ = false;

    std::mutex buffersMutex_;  // guards accumulatedBuffers_: appended on the audio thread, taken on the main thread
    std::vector<avf::PCMBuffer> accumulatedBuffers_;
};

}  // namespace quillora
