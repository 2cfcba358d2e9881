#pragma once
// The system's audio devices through PulseAudio: its sources that are not monitors of an
// output are the input devices (the source's name is the UID, its description the name,
// its index the identifier); the default source and sink are the default devices; a sink's
// volume is its output volume, element 0 all channels (the loudest one when read), element
// n channel n. Volumes are PulseAudio's own scale: 1.0 is 100 % as the mixer shows it.
//
// The connection is made at the first use and made again after the server went away, so
// a server that starts later is found.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Audio/AudioHardware.hpp"

namespace avf {

class PulseAudioContext;

class PulseAudioHardware : public AudioHardware {
public:
    /// `server` as for PulseAudioContext::connect (none: the environment's server).
    explicit PulseAudioHardware(std::optional<std::string> server = std::nullopt);
    ~PulseAudioHardware() override;

    std::vector<AudioInputDevice> inputDevices() override;
    std::optional<uint32_t> defaultInputDevice() override;
    std::optional<uint32_t> defaultOutputDevice() override;
    std::optional<float> outputVolume(uint32_t device, uint32_t element) override;
    bool setOutputVolume(uint32_t device, uint32_t element, float volume) override;

private:
    // The live connection (connected on demand); throws AudioDeviceError when there is none.
    PulseAudioContext& connection();
    std::optional<uint32_t> defaultDevice(bool input);

    std::optional<std::string> server_;
    std::mutex mutex_;  // guards context_: menu and exit handler may both reach the devices
    std::unique_ptr<PulseAudioContext> context_;
};

}  // namespace avf
