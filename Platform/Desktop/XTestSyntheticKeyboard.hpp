#pragma once
// Synthetic key events through the X server's XTest extension. Ctrl stands in for the
// Command modifier, as Ctrl+V is the paste shortcut where Command-V is elsewhere.

#include <memory>
#include <optional>
#include <string>

#include "Platform/Desktop/SyntheticKeyboard.hpp"
#include "Platform/Desktop/X11Display.hpp"

namespace desktop {

class XTestSyntheticKeyboard : public SyntheticKeyboard {
public:
    /// Connects to `displayName`, or to $DISPLAY.
    explicit XTestSyntheticKeyboard(const std::optional<std::string>& displayName = std::nullopt);

    std::optional<SyntheticKeyEvent> createKeyboardEvent(uint16_t keyCode, bool keyDown) override;
    /// Presses the event's modifiers before a key down and releases them after a key up, then
    /// waits until the server has taken the events.
    void post(const SyntheticKeyEvent& event) override;
    std::optional<std::string> unavailableReason() const override;

private:
    unsigned int serverKeyCode(uint16_t keyCode) const;

    std::string unavailableReason_;  // before display_: opening the display fills it
    std::unique_ptr<X11Display> display_;
};

}  // namespace desktop
