/*
 * Turns a desktop list into settings programs to try: the list is lowercased, split at colons, and
 * each name looked up in a fixed table. Nothing is started or checked for presence here.
 */
#include "Quillora/UI/AccessibilitySettings.hpp"

#include <algorithm>

#include "Platform/Text/Ascii/AsciiCase.hpp"

namespace quillora::ui {

namespace {

std::vector<SettingsCommand> commandsFor(const std::string& desktop) {
    if (desktop == "gnome" || desktop == "unity" || desktop == "budgie" || desktop == "pantheon") {
        return {{"gnome-control-center", {"universal-access"}}};
    }
    if (desktop == "kde") {
        // Plasma 6 names its program systemsettings, Plasma 5 systemsettings5.
        return {{"systemsettings", {"kcm_access"}}, {"systemsettings5", {"kcm_access"}}};
    }
    if (desktop == "xfce") return {{"xfce4-accessibility-settings", {}}};
    if (desktop == "mate") return {{"mate-at-properties", {}}};
    if (desktop == "x-cinnamon" || desktop == "cinnamon") return {{"cinnamon-settings", {"universal-access"}}};
    return {};
}

}  // namespace

// For "ubuntu:GNOME", "ubuntu" gives nothing and "gnome" gives gnome-control-center. Earlier names
// come first in the result.
std::vector<SettingsCommand> AccessibilitySettings::candidates(std::string_view currentDesktop) {
    std::vector<SettingsCommand> result;
    const std::string names = text::asciiLowercased(currentDesktop);
    size_t start = 0;
    // An empty list makes one pass with an empty name, which matches no desktop.
    while (start <= names.size()) {
        size_t end = names.find(':', start);
        if (end == std::string::npos) end = names.size();
        for (auto& command : commandsFor(names.substr(start, end - start))) {
            // "Budgie:GNOME" names the same command twice; it is kept once, so a failed start is
            // not repeated.
            if (std::find(result.begin(), result.end(), command) == result.end()) result.push_back(std::move(command));
        }
        start = end + 1;
    }
    return result;
}

}  // namespace quillora::ui
