#pragma once
// The session-wide hotkey tap on X11.
//
// X11 shows a client only the key events it asks for, so the tap watches the hotkey alone:
// - A hotkey on an ordinary key (a letter, a function key) is a passive grab (XGrabKey) of
//   its key codes with the required modifiers (any modifiers when none are required), in
//   every combination of the lock modifiers (Caps Lock, Num Lock, AltGr-style Mod5), so the
//   press reaches this client only. The grab turns active at the press, so the release of
//   the key comes here too, also when a modifier was let go first. Key repeats arrive as
//   presses only (detectable auto-repeat). While the key is held, the active grab takes the
//   other keys of the keyboard as well: X11 gives them to this client, which drops them.
// - A hotkey on a modifier key (Shift, Control, Option, Command, their right-hand keys, Fn)
//   follows the modifier keys through XInput 2 raw key events on the root window, which every
//   key of the session sends whoever has the focus or a grab. Raw events cannot be withheld
//   from other programs: the tap reports them as flags changes and the client's answer has
//   no effect on them (a modifier alone types nothing). The presses of the other keys come
//   as key downs when the request asks for them, so that typing with the modifier held
//   (AltGr on many layouts) can be told from the hotkey. The keys this process sends itself
//   (SyntheticKeyEchoes) are left out.
// The Fn key is seen only on keyboards that send a key event for it (keysym XF86Fn).
//
// Each tap opens its own connection to the display, read on the thread that calls
// processPendingEvents().

#include <optional>
#include <string>

#include "Platform/Desktop/EventTap.hpp"

namespace desktop {

class X11EventTapProvider : public EventTapProvider {
public:
    /// Taps connect to `displayName`, or to $DISPLAY when none is given.
    explicit X11EventTapProvider(std::optional<std::string> displayName = std::nullopt);

    /// Throws EventTapError when there is no display, the key has no X11 key code on this
    /// keyboard map, another program holds the same grab, or (for a modifier hotkey) the
    /// server lacks XInput 2.
    std::unique_ptr<EventTap> createTap(const EventTapRequest& request, EventTapCallback callback) override;

    /// Whether the keyboard map has an X11 key code for the key (XF86Fn for the Fn key);
    /// false without a display.
    bool keyboardHasKey(uint16_t keyCode) override;

private:
    std::optional<std::string> displayName_;
};

}  // namespace desktop
