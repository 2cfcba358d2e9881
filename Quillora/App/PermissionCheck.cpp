/*
 * Answers whether the microphone and accessibility can be used, as a problem text or nothing. The
 * overloads without arguments build the real desktop service for the length of one call and pass
 * it to the overload that holds the rule.
 */
#include "Quillora/App/PermissionCheck.hpp"

#include "Platform/Audio/AudioDeviceError.hpp"
#include "Platform/Audio/PulseAudioHardware.hpp"
#include "Platform/Desktop/AtspiAccessibility.hpp"

namespace quillora {

std::optional<std::string> PermissionCheck::microphoneProblem(avf::AudioHardware& hardware) {
    try {
        if (hardware.inputDevices().empty()) return std::string("the sound server has no input device (no microphone)");
    } catch (const avf::AudioDeviceError& error) {
        // An audio device error becomes the answer; other exceptions reach the caller.
        return std::string(error.what());
    }
    return std::nullopt;
}

std::optional<std::string> PermissionCheck::microphoneProblem() {
    avf::PulseAudioHardware hardware;
    return microphoneProblem(hardware);
}

std::optional<std::string> PermissionCheck::accessibilityProblem(desktop::Accessibility& accessibility) {
    return accessibility.unavailableReason();
}

std::optional<std::string> PermissionCheck::accessibilityProblem() {
    desktop::AtspiAccessibility accessibility;
    return accessibilityProblem(accessibility);
}

}  // namespace quillora
