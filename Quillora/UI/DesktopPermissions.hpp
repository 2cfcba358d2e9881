#pragma once
// The permissions as this Linux desktop grants them: the microphone through the audio server
// (PulseAudio, or PipeWire serving its protocol), accessibility through the desktop's
// accessibility bus. The settings program is found by the desktop's name and started
// detached.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/AudioHardware.hpp"
#include "Platform/Desktop/Accessibility.hpp"
#include "Quillora/UI/PermissionServices.hpp"

namespace quillora::ui {

class DesktopPermissions : public PermissionServices {
public:
    /// Starts a program detached from this process; false when it could not be started.
    using Launcher = std::function<bool(const std::string& program, const std::vector<std::string>& arguments)>;
    /// Whether a program is installed (found on PATH).
    using ProgramLookup = std::function<bool(const std::string& program)>;

    /// The hardware and the accessibility service must outlive this object. Without a launcher
    /// or lookup, programs are started detached and looked up on PATH.
    DesktopPermissions(avf::AudioHardware& hardware, desktop::Accessibility& accessibility, Launcher launcher = {},
                       ProgramLookup lookup = {});
    /// Waits for a request still asking the audio server; its answer is dropped.
    ~DesktopPermissions() override;
    DesktopPermissions(const DesktopPermissions&) = delete;
    DesktopPermissions& operator=(const DesktopPermissions&) = delete;

    bool microphoneAuthorized() override;
    void requestMicrophoneAccess(std::function<void(bool granted)> answer) override;
    bool accessibilityTrusted() override;
    std::optional<std::string> openAccessibilitySettings() override;

    /// Whether an audio server lists an input source that records (monitors of outputs are
    /// not inputs).
    static bool hasInputSource(avf::AudioHardware& hardware);

private:
    struct Worker;

    avf::AudioHardware& hardware_;
    desktop::Accessibility& accessibility_;
    Launcher launcher_;
    ProgramLookup lookup_;
    std::unique_ptr<Worker> worker_;
};

}  // namespace quillora::ui
