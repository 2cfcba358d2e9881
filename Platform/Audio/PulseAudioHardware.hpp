#pragma once
// The system's audio devices through PulseAudio: its sources that are not monitors of an
// output are the input devices (the source's name is the UID, its description the name,
// its index the identifier); the default source and sink are the default devices; a sink's
// volume is its output volume, element 0 all channels (the loudest one when read), element
// n channel n; a sink's name is its UID. Volumes are PulseAudio's own scale: 1.0 is 100 %
// as the mixer shows it.
//
// The connection is made at the first use and made again after the server went away, so
// a server that starts later is found. After an attempt failed, the calls of the next
// `retryInterval` fail at once with its reason: each attempt starts an event thread and
// reads the client's configuration, and the menu, as it comes up, asks for the devices eight
// times over, which without a server cost its start eight failed attempts.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Audio/AudioHardware.hpp"

namespace avf {

class PulseAudioContext;

class PulseAudioHardware : public AudioHardware {
public:
    /// After a failed connection, how long calls fail with its reason without a new attempt.
    static constexpr std::chrono::milliseconds defaultRetryInterval{1000};

    /// `server` as for PulseAudioContext::connect (none: the environment's server).
    explicit PulseAudioHardware(std::optional<std::string> server = std::nullopt,
                                std::chrono::milliseconds retryInterval = defaultRetryInterval);
    ~PulseAudioHardware() override;

    std::vector<AudioInputDevice> inputDevices() override;
    std::optional<uint32_t> defaultInputDevice() override;
    std::optional<uint32_t> defaultOutputDevice() override;
    std::optional<float> outputVolume(uint32_t device, uint32_t element) override;
    bool setOutputVolume(uint32_t device, uint32_t element, float volume) override;
    /// The sink's name.
    std::optional<std::string> outputDeviceUID(uint32_t device) override;
    std::optional<uint32_t> outputDeviceWithUID(const std::string& uid) override;

private:
    // The live connection (connected on demand); throws AudioDeviceError when there is none.
    PulseAudioContext& connection();
    std::optional<uint32_t> defaultDevice(bool input);

    struct FailedAttempt {
        std::chrono::steady_clock::time_point when;
        std::string reason;
    };

    std::optional<std::string> server_;
    std::chrono::milliseconds retryInterval_;
    // Guards context_ and lastFailure_: menu and exit handler may both reach the devices.
    std::mutex mutex_;
    std::unique_ptr<PulseAudioContext> context_;
    std::optional<FailedAttempt> lastFailure_;  // the last attempt, when it failed
};

}  // namespace avf
