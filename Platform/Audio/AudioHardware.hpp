#pragma once
// The system's audio devices as the application sees them: the input devices to record
// from, the default input and output devices, and the output volume of a device per element
// (element 0 is the device's main volume, element n its channel n).
//
// Device identifiers are small numbers that stay valid while the device exists; the UID is
// the device's persistent name, stored in the settings. Backends: PulseAudio (which
// PipeWire serves too) and a fake for tests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace avf {

struct AudioInputDevice {
    uint32_t id = 0;            // identifier while the device exists
    std::string name;           // for people ("Built-in Microphone")
    std::string uid;            // persistent ("alsa_input.pci-0000_00_1f.3.analog-stereo")
    uint32_t inputChannels = 0; // channels it records

    bool operator==(const AudioInputDevice&) const = default;
};

class AudioHardware {
public:
    virtual ~AudioHardware() = default;

    /// Devices that record (monitors of outputs are not inputs), in the system's order.
    /// Throws AudioDeviceError when the list cannot be read (no sound server).
    virtual std::vector<AudioInputDevice> inputDevices() = 0;

    /// The system's default input and output devices; none when there is none or the
    /// system cannot be asked.
    virtual std::optional<uint32_t> defaultInputDevice() = 0;
    virtual std::optional<uint32_t> defaultOutputDevice() = 0;

    /// The volume (0 to 1, more when amplified) of one element of an output device; none
    /// when the device or the element does not exist or cannot be read.
    virtual std::optional<float> outputVolume(uint32_t device, uint32_t element) = 0;
    /// Sets one element's volume (element 0 sets every channel). False when the device or
    /// element does not exist or the change was refused.
    virtual bool setOutputVolume(uint32_t device, uint32_t element, float volume) = 0;

    /// The persistent name of an output device ("alsa_output.pci-0000_00_1f.3.analog-stereo"),
    /// which names the same device after the sound server restarted and numbered it anew;
    /// none when the device does not exist or cannot be asked.
    virtual std::optional<std::string> outputDeviceUID(uint32_t device) = 0;
    /// The identifier the output device with that persistent name has now; none when no
    /// output device has it. Throws AudioDeviceError when the sound server cannot be asked, so
    /// that a server not yet started is not taken for a device that is gone.
    virtual std::optional<uint32_t> outputDeviceWithUID(const std::string& uid) = 0;
};

}  // namespace avf
