#pragma once
// What the application needs of the desktop and cannot ask for. Linux has no microphone or
// accessibility permission to request: the microphone needs a reachable sound server with
// an input source, text insertion needs the accessibility bus with accessibility switched
// on. Each check answers what is missing, in words a user can act on, or nothing.

#include <optional>
#include <string>

#include "Platform/Audio/AudioHardware.hpp"
#include "Platform/Desktop/Accessibility.hpp"

namespace quillora {

class PermissionCheck {
public:
    /// Nothing when `hardware` lists at least one input device.
    static std::optional<std::string> microphoneProblem(avf::AudioHardware& hardware);
    /// The same through the session's PulseAudio server.
    static std::optional<std::string> microphoneProblem();

    /// What `accessibility` says is missing: the same rule decides whether the menu shows
    /// accessibility as granted (DesktopPermissions).
    static std::optional<std::string> accessibilityProblem(desktop::Accessibility& accessibility);
    /// The same through the desktop's accessibility bus: nothing when the bus answers and
    /// accessibility is switched on (org.a11y.Status IsEnabled on the session bus).
    static std::optional<std::string> accessibilityProblem();

    /// How to switch accessibility on, appended to an accessibility problem.
    static constexpr const char* accessibilityAdvice =
        "switch on the desktop's accessibility support (on GNOME: gsettings set "
        "org.gnome.desktop.interface toolkit-accessibility true) and log in again; until then "
        "text is inserted by pasting";
};

}  // namespace quillora
