#pragma once
// The frontmost application on an X11 desktop: the window manager's active window
// (_NET_ACTIVE_WINDOW), or the window with the input focus when no window manager says
// which is active. Its identifier is the desktop id the toolkit published on the window
// (_GTK_APPLICATION_ID, _KDE_NET_WM_DESKTOP_FILE), else the class of WM_CLASS.

#include <memory>
#include <optional>
#include <string>

#include "Platform/Desktop/FrontmostApplication.hpp"
#include "Platform/Desktop/X11Display.hpp"

namespace desktop {

class X11FrontmostApplication : public FrontmostApplication {
public:
    /// Connects to `displayName`, or to $DISPLAY.
    explicit X11FrontmostApplication(const std::optional<std::string>& displayName = std::nullopt);

    /// Why there is no display; nullopt when connected.
    std::optional<std::string> unavailableReason() const;

    std::optional<std::string> bundleIdentifier() override;

private:
    std::string unavailableReason_;  // before display_: opening the display fills it
    std::unique_ptr<X11Display> display_;
};

}  // namespace desktop
