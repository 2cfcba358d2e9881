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
    if (isDucked_) return;
    auto device = hardware_.defaultOutputDevice();
    // (Identifiers are the backend's own: PulseAudio's first sink is 0, a valid device.)
    if (!device) {
        logger.log(oslog::LogType::error, "No default output device found, skipping volume duck");
        return;
    }
    // The first channel's volume where the device has one, else its main volume.
    auto volume = hardware_.outputVolume(*device, 1);
    if (!volume) volume = hardware_.outputVolume(*device, 0);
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
    setVolume(*savedDeviceID_, *savedVolume_);
    logger.log(oslog::LogType::info,
               sonvale::formatString("Volume restored: %.*f", 2, static_cast<double>(*savedVolume_)));
    savedVolume_.reset();
    savedDeviceID_.reset();
    isDucked_ = false;
}

void SystemVolumeManager::setVolume(uint32_t device, float volume) {
    // Main volume and both channels; an element the device lacks or refuses is skipped.
    for (uint32_t element : {0u, 1u, 2u}) hardware_.setOutputVolume(device, element, volume);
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
