/*
 * Keeps a filtered snapshot of the sound system's inputs beside the UID chosen for dictation. Only
 * construction and refreshDevices() replace the snapshot. The selection is never checked against
 * it, so a chosen device may be absent from the list.
 */
#include "Quillora/Core/Audio/AudioDeviceManager.hpp"

#include <algorithm>

namespace quillora {

AudioDeviceManager::AudioDeviceManager(avf::AudioHardware& hardware, std::optional<std::string> storedSelection,
                                       SelectionStore storeSelection, QObject* parent)
    : QObject(parent), hardware_(hardware), storeSelection_(std::move(storeSelection)) {
    availableDevices_ = listInputDevices();
    if (storedSelection) selectedDeviceUID_ = *storedSelection;
}

void AudioDeviceManager::refreshDevices() {
    auto devices = listInputDevices();
    // Order counts too: the same devices listed in another order replace the list and signal.
    if (devices == availableDevices_) return;
    availableDevices_ = std::move(devices);
    emit availableDevicesChanged();
}

void AudioDeviceManager::selectDevice(const std::string& uid) {
    bool changed = uid != selectedDeviceUID_;
    selectedDeviceUID_ = uid;
    // Runs even when the UID is unchanged, and before the signal, so slots run after the store
    // callback.
    if (storeSelection_) storeSelection_(uid);
    if (changed) emit selectedDeviceUIDChanged();
}

std::optional<AudioDeviceManager::AudioDevice> AudioDeviceManager::defaultInputDevice() const {
    auto id = hardware_.defaultInputDevice();
    if (!id) return std::nullopt;
    // The default is asked for now but sought in the last snapshot, so a newly attached one gives
    // none until refreshDevices().
    auto found = std::find_if(availableDevices_.begin(), availableDevices_.end(),
                              [&](const AudioDevice& device) { return device.id == *id; });
    if (found == availableDevices_.end()) return std::nullopt;
    return *found;
}

std::vector<AudioDeviceManager::AudioDevice> AudioDeviceManager::listInputDevices() const {
    std::vector<AudioDevice> result;
    std::vector<avf::AudioInputDevice> devices;
    try {
        devices = hardware_.inputDevices();
    } catch (const std::exception&) {
        return result;  // no sound server: no devices to offer
    }
    for (const auto& device : devices) {
        // An output-only device, with 0 input channels, is left out here.
        if (device.inputChannels < 1 || device.name.empty() || device.uid.empty()) continue;
        result.push_back({device.id, device.name, device.uid});
    }
    return result;
}

}  // namespace quillora
