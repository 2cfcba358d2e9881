#include "Quillora/Core/Audio/SystemVolumeManager.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "Platform/Audio/FakeAudioHardware.hpp"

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

}  // namespace
}  // namespace quillora
