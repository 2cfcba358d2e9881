#pragma once
// Lowers the default output device's volume to 5 % while a dictation records, and puts it
// back afterwards, on the device it was taken from. Logged under the category
// "SystemVolume".
//
// A process that ends while ducked without a restore (a crash, SIGKILL, power loss) would
// leave the speakers at 5 % for good. So, given a state file, a duck first writes the saved
// volume and the device's persistent name there, and the restore removes it; the next launch
// calls restoreAfterCrash(), which puts a volume left lowered back.
//
// Used on the main thread; restore() may also come from an exit handler, so the state sits
// behind a lock.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "Platform/Audio/AudioHardware.hpp"
#include "Quillora/Log/AppLog.hpp"

namespace quillora {

class SystemVolumeManager {
public:
    /// The file's name in the application's data folder.
    static constexpr std::string_view stateFileName = "volume-duck.json";
    /// A current volume this close to duckLevel still stands where the duck left it (a sound
    /// server keeps volumes in steps of its own: PulseAudio holds 0.05 as 3277/65536); a
    /// volume changed by hand since is a whole percent or more away.
    static constexpr float duckLevelTolerance = 0.005f;

    /// Without a state file, a duck lives in memory only.
    explicit SystemVolumeManager(avf::AudioHardware& hardware,
                                 std::optional<std::filesystem::path> stateFile = std::nullopt);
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
    /// At launch: settles the state file that a run which ended while ducked left behind.
    /// When its device is there and still at the duck level, the saved volume goes back on
    /// it; a volume changed by hand since, or a device that is gone, is left alone. The file
    /// is removed then, and a damaged one with a warning. When the sound server cannot be
    /// asked or refuses the volume, the file stays, and the next duck (or launch) tries again
    /// first. Nothing when this manager is ducked itself.
    void restoreAfterCrash();

    bool isDucked() const;
    std::optional<float> savedVolume() const;
    std::optional<uint32_t> savedDeviceID() const;

private:
    /// The device's volume (first channel, else main); none when it has no volume to read.
    std::optional<float> currentVolume(uint32_t device);
    /// False when no element took the volume.
    bool setVolume(uint32_t device, float volume);
    void forgetSavedVolume();
    // With the lock held: restoreAfterCrash()'s work.
    void settleEarlierRecord();
    // With the lock held: what a crash would need to put the device's volume back.
    void writeRecord(uint32_t device, float volume);
    void removeRecord();

    avf::AudioHardware& hardware_;
    mutable std::mutex mutex_;  // guards the saved state: restore() may come from an exit handler
    std::optional<float> savedVolume_;
    std::optional<uint32_t> savedDeviceID_;
    bool isDucked_ = false;
    const std::optional<std::filesystem::path> stateFile_;
    // The state file holds what an earlier run left and could not be settled yet: a duck of
    // this run neither replaces nor removes it.
    bool earlierRecordPending_ = false;
};

}  // namespace quillora
