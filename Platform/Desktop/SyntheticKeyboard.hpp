#pragma once
// Key events made up by the application and posted system-wide, so that they reach the
// focused application as if typed. Key codes and modifier flags use the application's one
// numbering (EventTap.hpp); a backend translates them to its own keys.

#include <cstdint>
#include <optional>
#include <string>

namespace desktop {

struct SyntheticKeyEvent {
    /// Asks the system not to merge this event with others of its kind; backends that never
    /// merge key events ignore it.
    static constexpr uint64_t nonCoalescedFlag = 0x100;

    uint16_t keyCode = 0;
    bool keyDown = true;
    uint64_t flags = 0;  // EventFlags held with the key, plus nonCoalescedFlag
};

class SyntheticKeyboard {
public:
    virtual ~SyntheticKeyboard() = default;

    /// An event for the key, flags still clear; nullopt when it cannot be made (no display,
    /// a key the keyboard map lacks).
    virtual std::optional<SyntheticKeyEvent> createKeyboardEvent(uint16_t keyCode, bool keyDown) = 0;
    /// Posts an event made by createKeyboardEvent.
    virtual void post(const SyntheticKeyEvent& event) = 0;
    /// Why no events can be made; nullopt while the keyboard is usable.
    virtual std::optional<std::string> unavailableReason() const = 0;
};

}  // namespace desktop
