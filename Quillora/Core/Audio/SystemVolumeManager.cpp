#include "Quillora/Core/Audio/SystemVolumeManager.hpp"

#include "Sonvale/Shared/NumberFormat.hpp"
#include "Quillora/Log/AppLog.hpp"

namespace quillora {

SystemVolumeManager::SystemVolumeManager(avf::AudioHardware& hardware)
    : logger(appLogger("SystemVolume")), hardware_(hardware) {}

SystemVolumeManager::~SystemVolumeManager() {
    restore();
}

void SystemVolumeManager::duck() {
    std::lock_guard lock(mutex_);
    auto device = hardware_.defaultOutputDevice();
    if (isDucked_) {
        // A second duck keeps the first saved volume while its device is there to take it
        // back (a restore it refused is tried again when this dictation ends). A device the
        // sound server no longer has can take nothing back: the duck starts afresh.
        if (!device || currentVolume(*savedDeviceID_)) return;
        forgetSavedVolume();
    }
    // (Identifiers are the backend's own: PulseAudio's first sink is 0, a valid device.)
    if (!device) {
        logger.log(oslog::LogType::error, "No default output device found, skipping volume duck");
        return;
    }
    auto volume = currentVolume(*device);
    if (!volume) {
        logger.log(oslog::LogType::error, "Could not read current volume, skipping duck");
        return;
    }
    savedVolume_ = volume;
    savedDeviceID_ = device;
    isDucked_ = true;
    setVolume(*device, duckLevel);
    logger.log(oslog::LogType::info,
               sonvale::formatString("Volume ducked: %.*f → %.*f", 2, static_cast<double>(*volume), 2,
                                     static_cast<double>(duckLevel)));
}

void SystemVolumeManager::restore() {
    std::lock_guard lock(mutex_);
    if (!isDucked_ || !savedVolume_ || !savedDeviceID_) return;
    if (!setVolume(*savedDeviceID_, *savedVolume_)) {
        // The sound server refused every element (restarted, busy, device gone): keep the
        // saved volume, or the output stays at the duck level for good. The next restore
        // tries again.
        logger.log(oslog::LogType::error,
                   sonvale::formatString("Could not restore volume %.*f, will try again", 2,
                                         static_cast<double>(*savedVolume_)));
        return;
    }
    logger.log(oslog::LogType::info,
               sonvale::formatString("Volume restored: %.*f", 2, static_cast<double>(*savedVolume_)));
    forgetSavedVolume();
}

void SystemVolumeManager::forgetSavedVolume() {
    savedVolume_.reset();
    savedDeviceID_.reset();
    isDucked_ = false;
}

std::optional<float> SystemVolumeManager::currentVolume(uint32_t device) {
    // The first channel's volume where the device has one, else its main volume.
    auto volume = hardware_.outputVolume(device, 1);
    return volume ? volume : hardware_.outputVolume(device, 0);
}

bool SystemVolumeManager::setVolume(uint32_t device, float volume) {
    // Main volume and both channels; an element the device lacks or refuses is skipped.
    bool accepted = false;
    for (uint32_t element : {0u, 1u, 2u}) accepted = hardware_.setOutputVolume(device, element, volume) || accepted;
    return accepted;
}

bool SystemVolumeManager::isDucked() const {
    std::lock_guard lock(mutex_);
    return isDucked_;
}

std::optional<float> SystemVolumeManager::savedVolume() const {
    std::lock_guard lock(mutex_);
    return savedVolume_;
}

std::optional<uint32_t> SystemVolumeManager::savedDeviceID() const {
    std::lock_guard lock(mutex_);
    return savedDeviceID_;
}

}  // namespace quillora
