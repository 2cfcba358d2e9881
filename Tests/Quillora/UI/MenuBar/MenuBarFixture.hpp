#pragma once
// The real application state, settings (over a scratch database) and updater, with fake
// audio devices and permissions, for the menu-bar window's widget tests.

#include <gtest/gtest.h>

#include <memory>

#include "Platform/Audio/FakeAudioHardware.hpp"
#include "Quillora/App/AppState.hpp"
#include "Quillora/App/SettingsManager.hpp"
#include "Quillora/App/SoftwareUpdater.hpp"
#include "Tests/Quillora/UI/FakePermissionServices.hpp"
#include "Tests/Quillora/UI/QtTestApplication.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace testsupport {

class MenuBarFixture : public ::testing::Test {
protected:
    MenuBarFixture() {
        hardware.setInputs({{7, "Built-in Microphone", "builtin.source", 2}, {9, "Headset", "headset.source", 1}});
        hardware.setDefaultInput(9);
        permissions.microphone = true;
        permissions.accessibility = true;
    }

    ScratchFolder scratch;
    quillora::SettingsManager settings;
    quillora::AppState appState;
    // No feed: this build cannot check, as the updater then reports.
    quillora::SoftwareUpdater updater{"", "0.1.0"};
    avf::FakeAudioHardware hardware;
    FakePermissionServices permissions;
};

}  // namespace testsupport
