#include "Platform/Audio/FakeAudioHardware.hpp"

#include "Platform/Audio/AudioDeviceError.hpp"

namespace avf {

std::vector<AudioInputDevice> FakeAudioHardware::inputDevices() {
    std::lock_guard lock(mutex_);
    if (unreachable_) throw AudioDeviceError("Cannot connect to the sound server: Connection refused");
    return inputs_;
}

std::optional<uint32_t> FakeAudioHardware::defaultInputDevice() {
    std::lock_guard lock(mutex_);
    if (unreachable_) return std::nullopt;
    return defaultInput_;
}

std::optional<uint32_t> FakeAudioHardware::defaultOutputDevice() {
    std::lock_guard lock(mutex_);
    if (unreachable_) return std::nullopt;
    return defaultOutput_;
}

std::optional<float> FakeAudioHardware::outputVolume(uint32_t device, uint32_t element) {
    std::lock_guard lock(mutex_);
    if (unreachable_) return std::nullopt;
    auto output = outputs_.find(device);
    if (output == outputs_.end()) return std::nullopt;
    auto volume = output->second.volumes.find(element);
    if (volume == output->second.volumes.end()) return std::nullopt;
    return volume->second;
}

bool FakeAudioHardware::setOutputVolume(uint32_t device, uint32_t element, float volume) {
    std::lock_guard lock(mutex_);
    if (unreachable_) return false;
    auto output = outputs_.find(device);
    if (output == outputs_.end()) return false;
    auto current = output->second.volumes.find(element);
    if (current == output->second.volumes.end() || output->second.readOnly.count(element)) return false;
    current->second = volume;
    changes_.emplace_back(device, element, volume);
    return true;
}

void FakeAudioHardware::setInputs(std::vector<AudioInputDevice> devices) {
    std::lock_guard lock(mutex_);
    inputs_ = std::move(devices);
}

void FakeAudioHardware::setDefaultInput(std::optional<uint32_t> device) {
    std::lock_guard lock(mutex_);
    defaultInput_ = device;
}

void FakeAudioHardware::setDefaultOutput(std::optional<uint32_t> device) {
    std::lock_guard lock(mutex_);
    defaultOutput_ = device;
}

void FakeAudioHardware::setOutput(uint32_t device, OutputDevice output) {
    std::lock_guard lock(mutex_);
    outputs_[device] = std::move(output);
}

void FakeAudioHardware::setUnreachable(bool unreachable) {
    std::lock_guard lock(mutex_);
    unreachable_ = unreachable;
}

std::optional<float> FakeAudioHardware::volume(uint32_t device, uint32_t element) const {
    std::lock_guard lock(mutex_);
    auto output = outputs_.find(device);
    if (output == outputs_.end()) return std::nullopt;
    auto volume = output->second.volumes.find(element);
    if (volume == output->second.volumes.end()) return std::nullopt;
    return volume->second;
}

std::vector<std::tuple<uint32_t, uint32_t, float>> FakeAudioHardware::volumeChanges() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

}  // namespace avf
