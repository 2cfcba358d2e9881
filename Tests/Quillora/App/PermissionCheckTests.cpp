/*
 * Checks how the state of the sound server and of the accessibility service becomes a problem
 * text, or no value when all is well. Fakes stand in for both services, so each state is set
 * directly.
 */
#include "Quillora/App/PermissionCheck.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Platform/Audio/FakeAudioHardware.hpp"
#include "Platform/Desktop/FakeAccessibility.hpp"

namespace quillora {
namespace {

TEST(PermissionCheckTests, MicrophoneNeedsAReachableServerWithAnInput) {
    avf::FakeAudioHardware hardware;
    hardware.setUnreachable(true);
    auto unreachable = PermissionCheck::microphoneProblem(hardware);
    ASSERT_TRUE(unreachable);
    EXPECT_NE(unreachable->find("Cannot connect"), std::string::npos) << *unreachable;

    hardware.setUnreachable(false);
    // The fake has no inputs until some are set, so being reachable is not enough.
    EXPECT_EQ(PermissionCheck::microphoneProblem(hardware), "the sound server has no input device (no microphone)");

    hardware.setInputs({{3, "USB Microphone", "usb-mic", 1}});
    EXPECT_EQ(PermissionCheck::microphoneProblem(hardware), std::nullopt);
}

TEST(PermissionCheckTests, AccessibilityProblemIsWhatTheServiceReports) {
    desktop::FakeAccessibility accessibility;
    // The first case is an empty optional: a working service must give no problem, not an empty
    // text.
    for (const std::optional<std::string>& reason :
         {std::optional<std::string>(), std::optional<std::string>("accessibility is switched off"),
          std::optional<std::string>("the accessibility registry does not answer")}) {
        accessibility.unavailable = reason;
        EXPECT_EQ(PermissionCheck::accessibilityProblem(accessibility), reason);
    }
}

}  // namespace
}  // namespace quillora
