#pragma once
// Synthetic key events through the X server's XTest extension. Ctrl stands in for the
// Command modifier, as Ctrl+V is the paste shortcut where Command-V is elsewhere.
//
// The X server adds the modifiers the user holds to every key event, synthetic ones too: a
// Ctrl+V sent while the user holds Shift or Alt (the modifier hotkey pressed again for the
// next dictation, the Shift of a hotkey combination) arrives as Ctrl+Shift+V or Ctrl+Alt+V,
// which pastes nothing or does something else. So a shortcut's key down first releases the
// modifier keys the user holds that the shortcut does not ask for, and its key up presses
// them again. Each is released and pressed again on the keyboard device that holds it, so
// that the device's own state stays right and the user's later release ends the hold. A
// modifier the shortcut asks for that the user already holds (the right Ctrl for Ctrl+V)
// is neither pressed nor released. Lock keys (Caps Lock, Num Lock) are left alone: pressing
// one again would switch its lock.
//
// Every event is announced to SyntheticKeyEchoes first, so that the application's own
// hotkey tap does not take it for the user's.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Desktop/SyntheticKeyboard.hpp"
#include "Platform/Desktop/X11Display.hpp"

namespace desktop {

class XTestSyntheticKeyboard : public SyntheticKeyboard {
public:
    /// Connects to `displayName`, or to $DISPLAY.
    explicit XTestSyntheticKeyboard(const std::optional<std::string>& displayName = std::nullopt);

    std::optional<SyntheticKeyEvent> createKeyboardEvent(uint16_t keyCode, bool keyDown) override;
    /// A key down sets the held modifiers aside and presses the event's own ones before the
    /// key; the key up that follows releases the key and the event's modifiers and presses
    /// the held ones again. Then waits until the server has taken the events. A key down and
    /// its key up are posted as a pair, one shortcut at a time.
    void post(const SyntheticKeyEvent& event) override;
    std::optional<std::string> unavailableReason() const override;

private:
    // A modifier key the user held when a shortcut went down: released for the shortcut on
    // the device that held it, pressed again there after the shortcut.
    struct HeldModifier {
        int device;
        unsigned int keycode;
    };

    unsigned int serverKeyCode(uint16_t keyCode) const;
    void beginShortcut(uint64_t flags);
    void endShortcut();
    // Sends one key event from `device` (an XInput slave), or from the XTest device when it
    // is that one or unknown.
    void sendKey(int device, unsigned int keycode, bool press);

    std::string unavailableReason_;  // before display_: opening the display fills it
    std::unique_ptr<X11Display> display_;
    // Between a shortcut's key down and its key up: what to undo at the key up.
    std::vector<HeldModifier> setAside_;
    std::vector<unsigned int> pressedModifiers_;  // pressed for the shortcut, in pressing order
    int xtestDevice_ = -1;  // the XTest device that sends our events; -1 when unknown
};

}  // namespace desktop
