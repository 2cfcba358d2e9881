/*
 * Checks how a desktop name, possibly a colon-separated list, becomes the ordered list of settings
 * programs to try, with an empty list for a desktop it does not know.
 */
#include "Quillora/UI/AccessibilitySettings.hpp"

#include <gtest/gtest.h>

namespace quillora::ui {
namespace {

TEST(AccessibilitySettingsTests, EachKnownDesktopOpensItsOwnAccessibilityPage) {
    using Commands = std::vector<SettingsCommand>;
    const Commands gnome{{"gnome-control-center", {"universal-access"}}};
    // Order counts: the programs are tried from the front, so systemsettings5 is reached when
    // systemsettings is not installed.
    const Commands kde{{"systemsettings", {"kcm_access"}}, {"systemsettings5", {"kcm_access"}}};
    struct Case {
        const char* desktop;
        Commands expected;
    };
    const std::vector<Case> cases = {
        {"GNOME", gnome},
        {"ubuntu:GNOME", gnome},
        {"Unity", gnome},
        {"KDE", kde},
        {"kde", kde},
        {"XFCE", {{"xfce4-accessibility-settings", {}}}},
        {"MATE", {{"mate-at-properties", {}}}},
        {"X-Cinnamon", {{"cinnamon-settings", {"universal-access"}}}},
        {"Budgie:GNOME", gnome},  // both names lead to one program, listed once
        {"LXQt", {}},
        {"", {}},
        {"::", {}},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(AccessibilitySettings::candidates(item.desktop), item.expected) << item.desktop;
    }
}

}  // namespace
}  // namespace quillora::ui
