/*
 * Answers device and volume queries from in-memory tables that a test scripts through the setters.
 * Queries and setters share one mutex, and the overriding queries check unreachable_ before they
 * touch a table. An accepted volume write changes the table and joins a log, which volumeChanges()
 * returns as a copy. volume() reads the same table without the unreachable_ check, so held values
 * stay visible while the server is scripted as gone.
 */
#include "Platform/Audio/FakeAudioHardware.hpp"

#include "Platform/Audio/AudioDeviceError.hpp"

namespace avf {

std::vector<AudioInputDevice> FakeAudioHardware::inputDevices() {
    std::lock_guard lock(mutex_);
    // Throws instead of returning an empty list, which would look like a reachable server without
    // inputs.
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
    // A write never creates an element. With volumes {0: 0.5} and nothing read-only, setting
    // element 0 to 0.8 is stored and logged, while element 1 returns false and leaves the log
    // alone.
    if (current == output->second.volumes.end() || output->second.readOnly.count(element)) return false;
    current->second = volume;
    changes_.emplace_back(device, element, volume);
    return true;
}

std::optional<std::string> FakeAudioHardware::outputDeviceUID(uint32_t device) {
    std::lock_guard lock(mutex_);
    if (unreachable_) return std::nullopt;
    auto output = outputs_.find(device);
    if (output == outputs_.end()) return std::nullopt;
    return uidOf(device);
}

std::optional<uint32_t> FakeAudioHardware::outputDeviceWithUID(const std::string& uid) {
    std::lock_guard lock(mutex_);
    if (unreachable_) throw AudioDeviceError("Cannot connect to the sound server: Connection refused");
    // Goes through ids in ascending order, so the lower id wins when two outputs share a uid.
    // Fallback names match too: "output-7" finds a present device 7 that has no uid set.
    for (const auto& entry : outputs_) {
        if (uidOf(entry.first) == uid) return entry.first;
    }
    return std::nullopt;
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

void FakeAudioHardware::setOutputUID(uint32_t device, std::string uid) {
    std::lock_guard lock(mutex_);
    outputUIDs_[device] = std::move(uid);
}

void FakeAudioHardware::removeOutput(uint32_t device) {
    std::lock_guard lock(mutex_);
    // The uid entry stays, so an output set again under this id gets its old uid back.
    outputs_.erase(device);
}

// Must not lock: callers already hold mutex_, and a std::mutex cannot be locked twice by one
// thread.
std::string FakeAudioHardware::uidOf(uint32_t device) const {
    auto uid = outputUIDs_.find(device);
    return uid != outputUIDs_.end() ? uid->second : "output-" + std::to_string(device);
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
