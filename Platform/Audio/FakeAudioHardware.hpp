#pragma once
// Audio devices for tests: a scripted list of inputs, default devices, and output devices
// whose volume elements can be read, set, made read-only or left out.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/Audio/AudioHardware.hpp"

namespace avf {

class FakeAudioHardware : public AudioHardware {
public:
    struct OutputDevice {
        std::map<uint32_t, float> volumes;  // element -> volume; a missing element does not exist
        std::set<uint32_t> readOnly;        // elements that refuse changes
    };

    std::vector<AudioInputDevice> inputDevices() override;
    std::optional<uint32_t> defaultInputDevice() override;
    std::optional<uint32_t> defaultOutputDevice() override;
    std::optional<float> outputVolume(uint32_t device, uint32_t element) override;
    bool setOutputVolume(uint32_t device, uint32_t element, float volume) override;
    std::optional<std::string> outputDeviceUID(uint32_t device) override;
    std::optional<uint32_t> outputDeviceWithUID(const std::string& uid) override;

    // The scripted system. Set these before use; they are read under the lock.
    void setInputs(std::vector<AudioInputDevice> devices);
    void setDefaultInput(std::optional<uint32_t> device);
    void setDefaultOutput(std::optional<uint32_t> device);
    void setOutput(uint32_t device, OutputDevice output);
    /// The output device's persistent name; without one it is "output-<id>".
    void setOutputUID(uint32_t device, std::string uid);
    /// The output device is gone (unplugged, its module unloaded).
    void removeOutput(uint32_t device);
    /// No sound server: the list throws, defaults and volumes read as none.
    void setUnreachable(bool unreachable);

    /// The volume of an element as the fake holds it now.
    std::optional<float> volume(uint32_t device, uint32_t element) const;
    /// Every accepted change, in order: (device, element, volume).
    std::vector<std::tuple<uint32_t, uint32_t, float>> volumeChanges() const;

private:
    // With the lock held.
    std::string uidOf(uint32_t device) const;

    mutable std::mutex mutex_;  // the exit handler may read and restore from another thread
    std::vector<AudioInputDevice> inputs_;
    std::optional<uint32_t> defaultInput_;
    std::optional<uint32_t> defaultOutput_;
    std::map<uint32_t, OutputDevice> outputs_;
    std::map<uint32_t, std::string> outputUIDs_;
    bool unreachable_ = false;
    std::vector<std::tuple<uint32_t, uint32_t, float>> changes_;
};

}  // namespace avf
