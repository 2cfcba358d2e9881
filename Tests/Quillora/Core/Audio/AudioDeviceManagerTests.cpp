/*
 * Checks which inputs AudioDeviceManager offers, how it keeps the user's choice and how it follows
 * hardware changes, using a fake in place of real sound devices. The fixture fills the fake before
 * each test, and make() builds a manager on it whose store callback appends to stored_. Tests then
 * change the fake or the selection and compare the lists, signals and stored values that result.
 */
#include "Quillora/Core/Audio/AudioDeviceManager.hpp"

#include <gtest/gtest.h>

#include "Platform/Audio/FakeAudioHardware.hpp"

namespace quillora {
namespace {

using Device = AudioDeviceManager::AudioDevice;

class AudioDeviceManagerTest : public testing::Test {
protected:
    void SetUp() override {
        hardware_.setInputs({
            {3, "Built-in Microphone", "builtin-mic", 1},
            {5, "Two Streams", "two-streams", 2},
            {6, "Speakers", "speakers", 0},  // output only
            {8, "", "nameless", 1},          // no name: not offered
        });
        hardware_.setDefaultInput(3);
    }

    AudioDeviceManager make(std::optional<std::string> stored = std::nullopt) {
        // Returned as a temporary, so the manager, a QObject that can be neither copied nor moved,
        // is built directly in the caller's variable. The callback captures the fixture, which
        // outlives any manager local to a test body.
        return AudioDeviceManager(hardware_, std::move(stored), [this](const std::string& uid) { stored_.push_back(uid); });
    }

    avf::FakeAudioHardware hardware_;
    std::vector<std::string> stored_;
};

TEST_F(AudioDeviceManagerTest, ListsDevicesThatRecordInTheSystemsOrder) {
    auto manager = make();
    EXPECT_EQ(manager.availableDevices(), (std::vector<Device>{{3, "Built-in Microphone", "builtin-mic"},
                                                               {5, "Two Streams", "two-streams"}}));
    EXPECT_EQ(manager.selectedDeviceUID(), "auto");
    EXPECT_EQ(manager.defaultInputDevice(), (Device{3, "Built-in Microphone", "builtin-mic"}));
}

TEST_F(AudioDeviceManagerTest, StoredChoiceIsTheSelection) {
    auto manager = make("two-streams");
    EXPECT_EQ(manager.selectedDeviceUID(), "two-streams");
    EXPECT_TRUE(stored_.empty());  // reading the setting writes nothing
}

TEST_F(AudioDeviceManagerTest, SelectingStoresTheChoiceIncludingAuto) {
    auto manager = make();
    int changes = 0;
    QObject::connect(&manager, &AudioDeviceManager::selectedDeviceUIDChanged, [&] { ++changes; });
    manager.selectDevice("two-streams");
    manager.selectDevice("two-streams");
    manager.selectDevice("auto");
    EXPECT_EQ(manager.selectedDeviceUID(), "auto");
    // The repeated choice is stored again but signals nothing: three writes, yet only two changes,
    // auto to two-streams and back.
    EXPECT_EQ(stored_, (std::vector<std::string>{"two-streams", "two-streams", "auto"}));
    EXPECT_EQ(changes, 2);
}

TEST_F(AudioDeviceManagerTest, RefreshFollowsTheSystem) {
    auto manager = make();
    int changes = 0;
    QObject::connect(&manager, &AudioDeviceManager::availableDevicesChanged, [&] { ++changes; });
    manager.refreshDevices();
    EXPECT_EQ(changes, 0);  // nothing changed
    // This replaces the whole list while the default input stays 3, an ID that no listed device
    // now has.
    hardware_.setInputs({{4, "USB Headset", "usb", 1}});
    manager.refreshDevices();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(manager.availableDevices(), (std::vector<Device>{{4, "USB Headset", "usb"}}));
    // The default input is not among the listed devices any more.
    EXPECT_FALSE(manager.defaultInputDevice().has_value());
}

TEST_F(AudioDeviceManagerTest, NoSoundServerGivesNoDevices) {
    hardware_.setUnreachable(true);
    auto manager = make("builtin-mic");
    EXPECT_TRUE(manager.availableDevices().empty());
    EXPECT_FALSE(manager.defaultInputDevice().has_value());
    // A stored UID stays selected even when no listed device matches it.
    EXPECT_EQ(manager.selectedDeviceUID(), "builtin-mic");
}

}  // namespace
}  // namespace quillora
