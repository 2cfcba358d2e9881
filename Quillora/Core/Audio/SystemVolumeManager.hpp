#pragma once
// Lowers the default output device's volume to 5 % while a dictation records, and puts it
// back afterwards, on the device it was taken from. Logged under the category
// "SystemVolume".
//
// Used on the main thread; restore() may also come from an exit handler, so the state sits
// behind a lock.

#include <cstdint>
#include <mutex>
#include <optional>

#include "Platform/Audio/AudioHardware.hpp"
#include "Quillora/Log/AppLog.hpp"

namespace quillora {

class SystemVolumeManager {
public:
    explicit SystemVolumeManager(avf::AudioHardware& hardware);
    /// A volume still lowered is put back.
    ~SystemVolumeManager();
    SystemVolumeManager(const SystemVolumeManager&) = delete;
    SystemVolumeManager& operator=(const SystemVolumeManager&) = delete;

    const oslog::Logger logger;
    const float duckLevel = 0.05f;

    /// Saves the default output's volume and lowers it to duckLevel. A second duck keeps
    /// the first saved volume. Failures are logged and leave the volume alone.
    void duck();
    /// Sets the saved volume back on the saved device and forgets it; nothing when not ducked.
    /// When the device refuses it, the volume stays saved and the next restore tries again.
    void restore();

    bool isDucked() const;
    std::optional<float> savedVolume() const;
    std::optional<uint32_t> savedDeviceID() const;

private:
    /// The device's volume (first channel, else main); none when it has no volume to read.
    std::optional<float> currentVolume(uint32_t device);
    /// False when no element took the volume.
    bool setVolume(uint32_t device, float volume);
    void forgetSavedVolume();

    avf::AudioHardware& hardware_;
    mutable std::mutex mutex_;  // guards the saved state: restore() may come from an exit handler
    std::optional<float> savedVolume_;
    std::optional<uint32_t> savedDeviceID_;
    bool isDucked_ = false;
};

}  // namespace quillora
