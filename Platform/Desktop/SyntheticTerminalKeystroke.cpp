#include "Platform/Desktop/SyntheticTerminalKeystroke.hpp"

#include "Platform/Desktop/EventTap.hpp"

namespace desktop {

std::optional<std::string> SyntheticTerminalKeystroke::sendPasteKeystroke() {
    auto down = keyboard_.createKeyboardEvent(insertKeyCode, true);
    auto up = keyboard_.createKeyboardEvent(insertKeyCode, false);
    if (!down || !up) {
        // Half a keystroke would leave the key (and its modifiers) held down.
        return "The paste keystroke could not be made: " +
               keyboard_.unavailableReason().value_or("the keyboard has no Insert key");
    }
    const uint64_t flags = EventFlags::shift;
    down->flags = flags;
    up->flags = flags;
    keyboard_.post(*down);
    keyboard_.post(*up);
    return std::nullopt;
}

}  // namespace desktop
