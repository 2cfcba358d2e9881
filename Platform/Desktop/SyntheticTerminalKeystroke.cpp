#include "Platform/Desktop/SyntheticTerminalKeystroke.hpp"

#include "Platform/Desktop/EventTap.hpp"

namespace desktop {

namespace {
constexpr uint16_t vKeyCode = 9;
}

std::optional<std::string> SyntheticTerminalKeystroke::sendPasteKeystroke() {
    auto down = keyboard_.createKeyboardEvent(vKeyCode, true);
    auto up = keyboard_.createKeyboardEvent(vKeyCode, false);
    if (!down || !up) {
        // Half a keystroke would leave the key (and its modifiers) held down.
        return "The paste keystroke could not be made: " +
               keyboard_.unavailableReason().value_or("the keyboard has no V key");
    }
    const uint64_t flags = EventFlags::control | EventFlags::shift;
    down->flags = flags;
    up->flags = flags;
    keyboard_.post(*down);
    keyboard_.post(*up);
    return std::nullopt;
}

}  // namespace desktop
