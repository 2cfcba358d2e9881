#pragma once
// Where each desktop keeps the switch that turns on its accessibility bus, and what to tell
// the user on a desktop we do not know.

#include <string>
#include <string_view>
#include <vector>

namespace quillora::ui {

struct SettingsCommand {
    std::string program;                 // looked up on PATH
    std::vector<std::string> arguments;  // opens the accessibility page where the program has one

    bool operator==(const SettingsCommand&) const = default;
};

struct AccessibilitySettings {
    /// Shown when no settings program could be started.
    static constexpr std::string_view instructions =
        "Quillora could not open your desktop's accessibility settings. Turn on assistive technologies "
        "there (the AT-SPI accessibility bus), then log out and in again.";

    /// The programs to try, in order, for a desktop named as XDG_CURRENT_DESKTOP names it
    /// (a colon-separated list such as "ubuntu:GNOME"); empty for a desktop we do not know.
    static std::vector<SettingsCommand> candidates(std::string_view currentDesktop);
};

}  // namespace quillora::ui
