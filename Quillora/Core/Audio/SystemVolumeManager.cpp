#include "Quillora/Core/Audio/SystemVolumeManager.hpp"

#include <cmath>
#include <system_error>

#include "Platform/Audio/AudioDeviceError.hpp"
#include "Quillora/Core/Audio/VolumeDuckRecord.hpp"
#include "Quillora/Log/AppLog.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"

namespace quillora {

SystemVolumeManager::SystemVolumeManager(avf::AudioHardware& hardware, std::optional<std::filesystem::path> stateFile)
    : logger(appLogger("SystemVolume")), hardware_(hardware), stateFile_(std::move(stateFile)) {}

SystemVolumeManager::~SystemVolumeManager() {
    restore();
}

void SystemVolumeManager::duck() {
    std::lock_guard lock(mutex_);
    // What an earlier run left lowered goes back first: ducked again, the device would give
    // the duck level as the volume to keep.
    if (!isDucked_ && earlierRecordPending_) settleEarlierRecord();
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
    // On disk before the volume goes down, so that no moment is left in which a crash
    // leaves it lowered with nothing to put it back.
    writeRecord(*device, *volume);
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
    removeRecord();
}

void SystemVolumeManager::restoreAfterCrash() {
    std::lock_guard lock(mutex_);
    if (isDucked_) return;
    settleEarlierRecord();
}

void SystemVolumeManager::settleEarlierRecord() {
    earlierRecordPending_ = false;
    if (!stateFile_) return;
    std::error_code error;
    if (std::filesystem::symlink_status(*stateFile_, error).type() == std::filesystem::file_type::not_found) return;
    std::string problem;
    const auto record = VolumeDuckRecord::read(*stateFile_, &problem);
    if (!record) {
        logger.log(oslog::LogType::error, "Removing the damaged volume record " + stateFile_->string() + ": " + problem);
        removeRecord();
        return;
    }
    const std::string volumeText = sonvale::formatString("%.*f", 2, static_cast<double>(record->savedVolume));
    std::optional<uint32_t> device;
    try {
        device = hardware_.outputDeviceWithUID(record->deviceUID);
    } catch (const avf::AudioDeviceError& failure) {
        // At login the sound server may not be up yet: the device is not known to be gone.
        earlierRecordPending_ = true;
        logger.log(oslog::LogType::error, "Could not restore volume " + volumeText + " left lowered on " +
                                              record->deviceUID + ", will try again: " + failure.what());
        return;
    }
    if (!device) {
        logger.log(oslog::LogType::info,
                   "Output " + record->deviceUID + " is gone, volume " + volumeText + " left lowered is not restored");
        removeRecord();
        return;
    }
    const auto current = currentVolume(*device);
    if (!current || std::fabs(*current - duckLevel) > duckLevelTolerance) {
        // Changed by hand since (or no longer readable): the user's volume stays.
        logger.log(oslog::LogType::info, "Output " + record->deviceUID + " is no longer at the duck level, volume " +
                                             volumeText + " left lowered is not restored");
        removeRecord();
        return;
    }
    if (!setVolume(*device, record->savedVolume)) {
        earlierRecordPending_ = true;
        logger.log(oslog::LogType::error, "Could not restore volume " + volumeText + " left lowered on " +
                                              record->deviceUID + ", will try again");
        return;
    }
    logger.log(oslog::LogType::info, "Volume left lowered restored: " + volumeText);
    removeRecord();
}

void SystemVolumeManager::writeRecord(uint32_t device, float volume) {
    if (!stateFile_ || earlierRecordPending_) return;
    const auto uid = hardware_.outputDeviceUID(device);
    const char* cannot = "Could not save the volume to restore should the application end while ducked: ";
    if (!uid) {
        logger.log(oslog::LogType::error, std::string(cannot) + "the output device has no persistent name");
        return;
    }
    if (auto problem = VolumeDuckRecord{volume, *uid}.write(*stateFile_)) {
        logger.log(oslog::LogType::error, cannot + *problem);
    }
}

void SystemVolumeManager::removeRecord() {
    if (!stateFile_ || earlierRecordPending_) return;
    std::error_code error;
    std::filesystem::remove(*stateFile_, error);
    if (error) {
        logger.log(oslog::LogType::error,
                   "Could not remove the volume record " + stateFile_->string() + ": " + error.message());
    }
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
