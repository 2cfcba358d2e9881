#pragma once
// The input devices the menu offers, and the one chosen for dictation ("auto": the system's
// default input). The choice is stored through the callback given at creation (the
// settings' "selectedMicrophoneUID"); the next capture uses it.
//
// An observable object used on the main thread.

#include <QObject>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/AudioHardware.hpp"

namespace quillora {

class AudioDeviceManager : public QObject {
    Q_OBJECT

public:
    struct AudioDevice {
        uint32_t id = 0;   // the system's identifier, also the identity
        std::string name;  // shown in the menu
        std::string uid;   // stored in the settings

        bool operator==(const AudioDevice&) const = default;
    };

    /// Stores a choice: sets the settings' microphone UID and writes its row (a write
    /// error is the setting's own business).
    using SelectionStore = std::function<void(const std::string& uid)>;

    /// Lists the devices; `storedSelection` (the settings' UID, when it holds one) becomes
    /// the selected UID. The hardware must outlive the manager.
    AudioDeviceManager(avf::AudioHardware& hardware, std::optional<std::string> storedSelection,
                       SelectionStore storeSelection, QObject* parent = nullptr);

    const std::vector<AudioDevice>& availableDevices() const { return availableDevices_; }
    const std::string& selectedDeviceUID() const { return selectedDeviceUID_; }

    /// Lists the input devices again (the menu does so each time it is shown). A system
    /// that cannot be asked gives an empty list.
    void refreshDevices();
    /// Chooses a device by UID, or "auto", and stores the choice.
    void selectDevice(const std::string& uid);
    /// The entry of availableDevices() that is the system's default input, if listed.
    std::optional<AudioDevice> defaultInputDevice() const;

signals:
    void availableDevicesChanged();
    void selectedDeviceUIDChanged();

private:
    std::vector<AudioDevice> listInputDevices() const;

    avf::AudioHardware& hardware_;
    SelectionStore storeSelection_;
    std::vector<AudioDevice> availableDevices_;
    std::string selectedDeviceUID_ = "auto";
};

}  // namespace quillora
