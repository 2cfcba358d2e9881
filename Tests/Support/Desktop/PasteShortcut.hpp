#pragma once
// The paste shortcut as the application posts it: the V key (code 9) down and up with the
// Command flag, not to be merged with other key events, through a synthetic keyboard.

#include "Platform/Desktop/EventTap.hpp"
#include "Platform/Desktop/SyntheticKeyboard.hpp"

namespace testsupport {

/// Posts the key down and the key up; false, posting nothing, when either cannot be made.
inline bool postPasteShortcut(desktop::SyntheticKeyboard& keyboard) {
    auto down = keyboard.createKeyboardEvent(9, true);
    auto up = keyboard.createKeyboardEvent(9, false);
    if (!down || !up) return false;
    down->flags = up->flags = desktop::EventFlags::command | desktop::SyntheticKeyEvent::nonCoalescedFlag;
    keyboard.post(*down);
    keyboard.post(*up);
    return true;
}

}  // namespace testsupport
