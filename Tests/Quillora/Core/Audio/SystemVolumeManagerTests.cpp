#include "Quillora/Core/Audio/SystemVolumeManager.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "Platform/Audio/FakeAudioHardware.hpp"
#include "Quillora/Core/Audio/VolumeDuckRecord.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace quillora {
namespace {

// A stereo output at 80 % with a main volume and two channels, and a log to read.
class SystemVolumeManagerTest : public testing::Test {
protected:
    void SetUp() override {
        oslog::setSink(sink_);
        hardware_.setDefaultOutput(7);
        hardware_.setOutput(7, {{{0, 0.8f}, {1, 0.8f}, {2, 0.8f}}, {}});
    }
    void TearDown() override { oslog::setSink(nullptr); }

    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        for (const auto& record : sink_->records()) {
            if (record.category != "SystemVolume") continue;
            EXPECT_EQ(record.subsystem, "com.quillora.app");
            result.push_back((record.type == oslog::LogType::error ? "error: " : "info: ") + record.message);
        }
        return result;
    }

    std::shared_ptr<oslog::CapturingSink> sink_ = std::make_shared<oslog::CapturingSink>();
    avf::FakeAudioHardware hardware_;
};

using Lines = std::vector<std::string>;

TEST_F(SystemVolumeManagerTest, DuckLowersEveryElementAndRestorePutsItBack) {
    SystemVolumeManager volume(hardware_);
    volume.duck();
    EXPECT_TRUE(volume.isDucked());
    EXPECT_EQ(volume.savedVolume(), 0.8f);
    EXPECT_EQ(volume.savedDeviceID(), 7u);
    for (uint32_t element : {0u, 1u, 2u}) EXPECT_EQ(hardware_.volume(7, element), 0.05f) << element;
    volume.restore();
    for (uint32_t element : {0u, 1u, 2u}) EXPECT_EQ(hardware_.volume(7, element), 0.8f) << element;
    EXPECT_FALSE(volume.isDucked());
    EXPECT_FALSE(volume.savedVolume().has_value());
    EXPECT_EQ(messages(), (Lines{"info: Volume ducked: 0.80 → 0.05", "info: Volume restored: 0.80"}));
}

TEST_F(SystemVolumeManagerTest, SecondDuckKeepsTheFirstSavedVolume) {
    SystemVolumeManager volume(hardware_);
    volume.duck();
    volume.duck();
    volume.restore();
    EXPECT_EQ(hardware_.volume(7, 1), 0.8f);
    EXPECT_EQ(messages(), (Lines{"info: Volume ducked: 0.80 → 0.05", "info: Volume restored: 0.80"}));
}

TEST_F(SystemVolumeManagerTest, RestoreWithoutDuckDoesNothing) {
    SystemVolumeManager volume(hardware_);
    volume.restore();
    EXPECT_TRUE(hardware_.volumeChanges().empty());
    EXPECT_TRUE(messages().empty());
}

TEST_F(SystemVolumeManagerTest, FailedReadsSkipTheDuck) {
    struct Case {
        const char* name;
        std::function<void(avf::FakeAudioHardware&)> arrange;
        const char* line;
    };
    const Case cases[] = {
        {"no default output", [](auto& h) { h.setDefaultOutput(std::nullopt); },
         "error: No default output device found, skipping volume duck"},
        {"no sound server", [](auto& h) { h.setUnreachable(true); },
         "error: No default output device found, skipping volume duck"},
        {"no volume control", [](auto& h) { h.setOutput(7, {}); }, "error: Could not read current volume, skipping duck"},
    };
    for (const Case& c : cases) {
        sink_->clear();
        avf::FakeAudioHardware hardware;
        hardware.setDefaultOutput(7);
        hardware.setOutput(7, {{{0, 0.8f}, {1, 0.8f}, {2, 0.8f}}, {}});
        c.arrange(hardware);
        SystemVolumeManager volume(hardware);
        volume.duck();
        EXPECT_FALSE(volume.isDucked()) << c.name;
        volume.restore();
        EXPECT_TRUE(hardware.volumeChanges().empty()) << c.name;
        EXPECT_EQ(messages(), (Lines{c.line})) << c.name;
    }
}

TEST_F(SystemVolumeManagerTest, MainVolumeServesWhenTheFirstChannelHasNone) {
    hardware_.setOutput(7, {{{0, 0.6f}}, {}});
    SystemVolumeManager volume(hardware_);
    volume.duck();
    EXPECT_EQ(volume.savedVolume(), 0.6f);
    EXPECT_EQ(hardware_.volume(7, 0), 0.05f);
    volume.restore();
    EXPECT_EQ(hardware_.volume(7, 0), 0.6f);
}

TEST_F(SystemVolumeManagerTest, ElementsThatRefuseAreSkipped) {
    hardware_.setOutput(7, {{{0, 0.8f}, {1, 0.7f}, {2, 0.9f}}, {0}});
    SystemVolumeManager volume(hardware_);
    volume.duck();
    EXPECT_EQ(hardware_.volume(7, 0), 0.8f);
    EXPECT_EQ(hardware_.volume(7, 1), 0.05f);
    EXPECT_EQ(hardware_.volume(7, 2), 0.05f);
    volume.restore();
    // The first channel's volume was saved, and goes to both channels.
    EXPECT_EQ(hardware_.volume(7, 1), 0.7f);
    EXPECT_EQ(hardware_.volume(7, 2), 0.7f);
}

TEST_F(SystemVolumeManagerTest, RestoreGoesToTheDeviceThatWasDucked) {
    hardware_.setOutput(9, {{{0, 1.0f}, {1, 1.0f}}, {}});
    SystemVolumeManager volume(hardware_);
    volume.duck();
    hardware_.setDefaultOutput(9);
    volume.restore();
    EXPECT_EQ(hardware_.volume(7, 1), 0.8f);
    EXPECT_EQ(hardware_.volume(9, 1), 1.0f);
    for (const auto& [device, element, value] : hardware_.volumeChanges()) EXPECT_EQ(device, 7u);
}

// A restore the sound server refuses keeps the saved volume: the next dictation's duck keeps
// it and the restore after it puts it back, instead of leaving the output at 5 % for good.
TEST_F(SystemVolumeManagerTest, ARefusedRestoreIsTriedAgainLater) {
    const avf::FakeAudioHardware::OutputDevice ducked{{{0, 0.05f}, {1, 0.05f}, {2, 0.05f}}, {}};
    struct Case {
        const char* name;
        std::function<void(avf::FakeAudioHardware&)> refuse;
        std::function<void(avf::FakeAudioHardware&)> accept;
    };
    const Case cases[] = {
        {"sound server gone", [](auto& h) { h.setUnreachable(true); }, [](auto& h) { h.setUnreachable(false); }},
        {"device refuses every element",
         [&](auto& h) { h.setOutput(7, {ducked.volumes, {0, 1, 2}}); }, [&](auto& h) { h.setOutput(7, ducked); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink_->clear();
        hardware_.setOutput(7, {{{0, 0.8f}, {1, 0.8f}, {2, 0.8f}}, {}});
        SystemVolumeManager volume(hardware_);
        volume.duck();
        c.refuse(hardware_);
        volume.restore();
        EXPECT_TRUE(volume.isDucked());
        EXPECT_EQ(volume.savedVolume(), 0.8f);
        EXPECT_EQ(volume.savedDeviceID(), 7u);
        volume.duck();  // the next dictation, the server still refusing
        volume.restore();
        c.accept(hardware_);
        volume.duck();  // and the one after: the saved volume is still the one from before
        EXPECT_EQ(volume.savedVolume(), 0.8f);
        volume.restore();
        for (uint32_t element : {0u, 1u, 2u}) EXPECT_EQ(hardware_.volume(7, element), 0.8f) << element;
        EXPECT_FALSE(volume.isDucked());
        EXPECT_EQ(messages(), (Lines{"info: Volume ducked: 0.80 → 0.05", "error: Could not restore volume 0.80, will try again",
                                     "error: Could not restore volume 0.80, will try again",
                                     "info: Volume restored: 0.80"}));
    }
}

// When the ducked device is gone for good, its volume cannot be put back anywhere; the next
// duck lowers the output that is there now, and the restore after it puts that one back.
TEST_F(SystemVolumeManagerTest, ADuckAfterTheDuckedDeviceWentAwayDucksTheNewOutput) {
    SystemVolumeManager volume(hardware_);
    volume.duck();
    hardware_.setOutput(7, {});
    hardware_.setOutput(9, {{{0, 0.6f}, {1, 0.6f}}, {}});
    hardware_.setDefaultOutput(9);
    volume.restore();
    EXPECT_TRUE(volume.isDucked());
    volume.duck();
    EXPECT_EQ(volume.savedDeviceID(), 9u);
    EXPECT_EQ(volume.savedVolume(), 0.6f);
    EXPECT_EQ(hardware_.volume(9, 1), 0.05f);
    volume.restore();
    EXPECT_EQ(hardware_.volume(9, 1), 0.6f);
    EXPECT_FALSE(volume.isDucked());
}

TEST_F(SystemVolumeManagerTest, ReleasingTheManagerPutsALoweredVolumeBack) {
    {
        SystemVolumeManager volume(hardware_);
        volume.duck();
    }
    EXPECT_EQ(hardware_.volume(7, 1), 0.8f);
    EXPECT_EQ(messages().back(), "info: Volume restored: 0.80");
}


// With a state file: what a duck leaves on disk, and what the next launch does with it.
class VolumeAfterCrashTest : public SystemVolumeManagerTest {
protected:
    static constexpr float userVolume = 0.8f;

    // Ducks in a child process that is then killed outright, as a crash or SIGKILL ends the
    // application: no restore, no destructor, no exit handler. The child changed its own copy
    // of the fake, so the fake here is then set where the crash left the real output.
    void duckAndCrash() {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            SystemVolumeManager volume(hardware_, stateFile_);
            volume.duck();
            raise(SIGKILL);
            _exit(1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        hardware_.setOutput(7, duckedOutput());
        sink_->clear();
    }

    static avf::FakeAudioHardware::OutputDevice duckedOutput() { return {{{0, 0.05f}, {1, 0.05f}, {2, 0.05f}}, {}}; }

    std::optional<VolumeDuckRecord> record() const {
        std::string problem;
        auto read = VolumeDuckRecord::read(stateFile_, &problem);
        EXPECT_TRUE(read.has_value()) << problem;
        return read;
    }
    bool stateFileExists() const { return std::filesystem::exists(std::filesystem::symlink_status(stateFile_)); }

    testsupport::ScratchFolder scratch_;
    std::filesystem::path stateFile_ = scratch_ / std::string(SystemVolumeManager::stateFileName);
};

TEST_F(VolumeAfterCrashTest, TheDuckIsOnDiskUntilTheRestore) {
    hardware_.setOutputUID(7, "alsa_output.pci-0000_00_1f.3.analog-stereo");
    {
        SystemVolumeManager volume(hardware_, stateFile_);
        volume.duck();
        EXPECT_EQ(record(), (VolumeDuckRecord{userVolume, "alsa_output.pci-0000_00_1f.3.analog-stereo"}));
        struct stat info {};
        ASSERT_EQ(stat(stateFile_.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        volume.duck();  // the second duck keeps the first saved volume, on disk too
        EXPECT_EQ(record()->savedVolume, userVolume);
        volume.restore();
        EXPECT_FALSE(stateFileExists());
        EXPECT_FALSE(std::filesystem::exists(scratch_ / "volume-duck.json.tmp"));

        volume.duck();  // released while ducked: the destructor's restore removes it too
        EXPECT_TRUE(stateFileExists());
    }
    EXPECT_FALSE(stateFileExists());
    EXPECT_EQ(hardware_.volume(7, 1), userVolume);
}

// A restore the sound server refuses keeps the saved volume, and so the file: should the
// application end before the next restore, the launch after it still knows the volume.
TEST_F(VolumeAfterCrashTest, ARefusedRestoreKeepsTheFile) {
    SystemVolumeManager volume(hardware_, stateFile_);
    volume.duck();
    hardware_.setUnreachable(true);
    volume.restore();
    EXPECT_TRUE(volume.isDucked());
    EXPECT_EQ(record(), (VolumeDuckRecord{userVolume, "output-7"}));
    hardware_.setUnreachable(false);
    volume.restore();
    EXPECT_FALSE(stateFileExists());
}

TEST_F(VolumeAfterCrashTest, TheNextLaunchPutsBackAVolumeACrashLeftLowered) {
    struct Case {
        const char* name;
        std::function<void(avf::FakeAudioHardware&)> afterCrash;
        uint32_t device;  // where the volume goes back
    };
    const Case cases[] = {
        {"same device", [](auto&) {}, 7},
        // The sound server restarted and numbered its devices anew: the name finds it.
        {"device renumbered",
         [](avf::FakeAudioHardware& h) {
             h.removeOutput(7);
             h.setOutput(12, duckedOutput());
             h.setOutputUID(12, "output-7");
             h.setDefaultOutput(12);
         },
         12},
        // The user has since chosen another default output: the lowered one is still put back.
        {"default output changed",
         [](avf::FakeAudioHardware& h) {
             h.setOutput(9, {{{0, 0.5f}, {1, 0.5f}}, {}});
             h.setDefaultOutput(9);
         },
         7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hardware_.setOutput(7, {{{0, userVolume}, {1, userVolume}, {2, userVolume}}, {}});
        hardware_.setDefaultOutput(7);
        duckAndCrash();
        ASSERT_EQ(record(), (VolumeDuckRecord{userVolume, "output-7"}));
        c.afterCrash(hardware_);

        SystemVolumeManager volume(hardware_, stateFile_);
        volume.restoreAfterCrash();
        for (uint32_t element : {0u, 1u, 2u}) EXPECT_EQ(hardware_.volume(c.device, element), userVolume) << element;
        EXPECT_FALSE(volume.isDucked());
        EXPECT_FALSE(stateFileExists());
        EXPECT_EQ(messages(), (Lines{"info: Volume left lowered restored: 0.80"}));
        if (auto other = hardware_.volume(9, 1)) {
            EXPECT_EQ(*other, 0.5f);
        }
        hardware_.removeOutput(9);
        hardware_.removeOutput(12);
    }
}

// What the user or the system changed since the crash stays; the file goes.
TEST_F(VolumeAfterCrashTest, TheNextLaunchLeavesAloneWhatChangedSince) {
    struct Case {
        const char* name;
        std::function<void(avf::FakeAudioHardware&)> afterCrash;
        const char* line;
    };
    const Case cases[] = {
        {"volume changed by hand", [](auto& h) { h.setOutput(7, {{{0, 0.3f}, {1, 0.3f}, {2, 0.3f}}, {}}); },
         "info: Output output-7 is no longer at the duck level, volume 0.80 left lowered is not restored"},
        {"muted by hand", [](auto& h) { h.setOutput(7, {{{0, 0.0f}, {1, 0.0f}, {2, 0.0f}}, {}}); },
         "info: Output output-7 is no longer at the duck level, volume 0.80 left lowered is not restored"},
        {"device gone", [](auto& h) { h.removeOutput(7); },
         "info: Output output-7 is gone, volume 0.80 left lowered is not restored"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hardware_.setOutput(7, {{{0, userVolume}, {1, userVolume}, {2, userVolume}}, {}});
        duckAndCrash();
        c.afterCrash(hardware_);
        const auto before = hardware_.volumeChanges().size();

        SystemVolumeManager volume(hardware_, stateFile_);
        volume.restoreAfterCrash();
        EXPECT_EQ(hardware_.volumeChanges().size(), before);
        EXPECT_FALSE(stateFileExists());
        EXPECT_EQ(messages(), (Lines{c.line}));
    }
}

TEST_F(VolumeAfterCrashTest, ADamagedFileIsRemovedWithAWarningAndNothingElse) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        const char* reason;
    };
    const auto writeText = [](const std::filesystem::path& file, const std::string& contents) {
        std::ofstream(file, std::ios::binary) << contents;
    };
    const auto text = [&](std::string contents) {
        return [=](const std::filesystem::path& file) { writeText(file, contents); };
    };
    const std::filesystem::path elsewhere = scratch_ / "elsewhere.json";
    const Case cases[] = {
        {"empty", text(""), "it holds no saved volume and device"},
        {"cut short", text(R"({"deviceUID":"output-7","savedVol)"), "it holds no saved volume and device"},
        {"zeros of a power loss", text(std::string(64, '\0')), "it holds no saved volume and device"},
        {"volume out of range", text(R"({"deviceUID":"output-7","savedVolume":400})"),
         "it holds no saved volume and device"},
        {"larger than a record can be",
         [](const std::filesystem::path& file) {
             testsupport::writeOversizedFile(file, VolumeDuckRecord::largestFile, testsupport::OversizedFile::oneByteOver);
         },
         "it is larger than 4096 bytes"},
        {"a FIFO", [](const std::filesystem::path& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); },
         "it is not a regular file"},
        {"a symbolic link",
         [&](const std::filesystem::path& file) {
             writeText(elsewhere, VolumeDuckRecord{0.8f, "output-7"}.serialized());
             std::filesystem::create_symlink(elsewhere, file);
         },
         "it is a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink_->clear();
        hardware_.setOutput(7, duckedOutput());
        c.make(stateFile_);

        SystemVolumeManager volume(hardware_, stateFile_);
        volume.restoreAfterCrash();
        EXPECT_TRUE(hardware_.volumeChanges().empty());
        EXPECT_FALSE(stateFileExists());
        EXPECT_EQ(messages(), (Lines{"error: Removing the damaged volume record " + stateFile_.string() + ": " + c.reason}));
    }
    // The link went, not what it pointed to.
    EXPECT_TRUE(std::filesystem::exists(elsewhere));
}

// At login the application may start before the sound server: the record is kept, and the
// first duck puts the volume back before it saves anything, so the volume it saves is the
// user's and not the duck level.
TEST_F(VolumeAfterCrashTest, ARecordTheLaunchCannotSettleIsSettledByTheFirstDuck) {
    duckAndCrash();
    hardware_.setUnreachable(true);
    SystemVolumeManager volume(hardware_, stateFile_);
    volume.restoreAfterCrash();
    EXPECT_EQ(record(), (VolumeDuckRecord{userVolume, "output-7"}));
    EXPECT_EQ(messages(), (Lines{"error: Could not restore volume 0.80 left lowered on output-7, will try again: "
                                 "Cannot connect to the sound server: Connection refused"}));

    hardware_.setUnreachable(false);
    volume.duck();
    EXPECT_EQ(volume.savedVolume(), userVolume);
    EXPECT_EQ(record(), (VolumeDuckRecord{userVolume, "output-7"}));
    EXPECT_EQ(hardware_.volume(7, 1), 0.05f);
    volume.restore();
    for (uint32_t element : {0u, 1u, 2u}) EXPECT_EQ(hardware_.volume(7, element), userVolume) << element;
    EXPECT_FALSE(stateFileExists());
}

// A volume the device refuses to take back stays on disk for the next launch; a duck of
// this run does not replace it with the duck level it reads.
TEST_F(VolumeAfterCrashTest, ARefusedVolumeAtLaunchStaysOnDisk) {
    duckAndCrash();
    hardware_.setOutput(7, {duckedOutput().volumes, {0, 1, 2}});
    SystemVolumeManager volume(hardware_, stateFile_);
    volume.restoreAfterCrash();
    EXPECT_EQ(messages(), (Lines{"error: Could not restore volume 0.80 left lowered on output-7, will try again"}));
    volume.duck();
    volume.restore();
    EXPECT_EQ(record(), (VolumeDuckRecord{userVolume, "output-7"}));

    hardware_.setOutput(7, duckedOutput());
    SystemVolumeManager nextLaunch(hardware_, stateFile_);
    nextLaunch.restoreAfterCrash();
    EXPECT_EQ(hardware_.volume(7, 1), userVolume);
    EXPECT_FALSE(stateFileExists());
}

// A file that cannot be written costs the protection against a crash, not the duck.
TEST_F(VolumeAfterCrashTest, AFileThatCannotBeWrittenStillDucks) {
    const auto unwritable = scratch_ / "missing-folder" / "volume-duck.json";
    SystemVolumeManager volume(hardware_, unwritable);
    volume.duck();
    EXPECT_EQ(hardware_.volume(7, 1), 0.05f);
    ASSERT_EQ(messages().size(), 2u);
    EXPECT_EQ(messages()[0].rfind("error: Could not save the volume to restore should the application end while "
                                  "ducked: cannot create ",
                                  0),
              0u)
        << messages()[0];
    volume.restore();
    EXPECT_EQ(hardware_.volume(7, 1), userVolume);
}

}  // namespace
}  // namespace quillora
