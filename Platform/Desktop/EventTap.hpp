#pragma once
// A session-wide keyboard event tap: it shows a client the key downs, key ups and modifier
// changes of the whole session and lets it consume them, so that they never reach the
// focused application. Key codes and modifier flags keep one numbering everywhere in the
// application (the numbering stored in the settings); each backend translates its own
// events into it.
//
// A tap does not own a thread: its backend hands events to the callback from
// processPendingEvents(), which the owner calls from its event loop whenever
// fileDescriptor() becomes readable (and once after creation).

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace desktop {

/// The kinds of event a tap delivers. The two "disabled" kinds tell the client that the
/// system switched the tap off (it was too slow, or user input did it) and that it should
/// switch it on again.
enum class EventType : uint32_t {
    keyDown = 10,
    keyUp = 11,
    flagsChanged = 12,
    tapDisabledByTimeout = 0xFFFFFFFE,
    tapDisabledByUserInput = 0xFFFFFFFF,
};

/// Bits of an event mask: one bit per event type, 1 << type.
namespace EventMask {
inline constexpr uint64_t keyDown = uint64_t{1} << 10;
inline constexpr uint64_t keyUp = uint64_t{1} << 11;
inline constexpr uint64_t flagsChanged = uint64_t{1} << 12;
}  // namespace EventMask

/// Modifier flags of an event. The device-independent flags say that some key of the
/// modifier is held; the device-dependent bits say which one (left or right).
namespace EventFlags {
inline constexpr uint64_t capsLock = 0x10000;
inline constexpr uint64_t shift = 0x20000;
inline constexpr uint64_t control = 0x40000;
inline constexpr uint64_t option = 0x80000;
inline constexpr uint64_t command = 0x100000;
inline constexpr uint64_t numericPad = 0x200000;
inline constexpr uint64_t function = 0x800000;  // the Fn key

inline constexpr uint64_t leftControl = 0x1;
inline constexpr uint64_t leftShift = 0x2;
inline constexpr uint64_t rightShift = 0x4;
inline constexpr uint64_t leftCommand = 0x8;
inline constexpr uint64_t rightCommand = 0x10;
inline constexpr uint64_t leftOption = 0x20;
inline constexpr uint64_t rightOption = 0x40;
inline constexpr uint64_t rightControl = 0x2000;
inline constexpr uint64_t deviceDependentMask = 0x207F;
}  // namespace EventFlags

/// The key code that stands for the Fn (Globe) key in a hotkey configuration.
inline constexpr uint16_t fnKeyCode = 0xFFFF;
/// The key code of the Fn key's own events (a configuration names the Fn key fnKeyCode).
inline constexpr uint16_t fnModifierKeyCode = 63;
/// Caps Lock: a modifier key that locks instead of being held, so it is never a hotkey.
inline constexpr uint16_t capsLockKeyCode = 57;
/// Stands for a key that the stored numbering has no code for (a key down seen by a tap
/// that watches the whole keyboard).
inline constexpr uint16_t unknownKeyCode = 0xFFFE;

/// Modifier keys (codes 54 to 63) change the flags instead of sending key downs and ups.
inline constexpr bool isModifierKey(uint16_t keyCode) { return keyCode >= 54 && keyCode <= 63; }

/// The device-independent flag a modifier key sets; 0 for other keys.
inline constexpr uint64_t modifierFlagOfKey(uint16_t keyCode) {
    switch (keyCode) {
        case 54: case 55: return EventFlags::command;
        case 56: case 60: return EventFlags::shift;
        case capsLockKeyCode: return EventFlags::capsLock;
        case 58: case 61: return EventFlags::option;
        case 59: case 62: return EventFlags::control;
        case fnModifierKeyCode: return EventFlags::function;
        default: return 0;
    }
}

/// The device-dependent bit of a modifier key (its left or right key); the Fn and Caps
/// Lock keys have no sides and give their own flag; 0 for other keys.
inline constexpr uint64_t deviceFlagOfKey(uint16_t keyCode) {
    switch (keyCode) {
        case 54: return EventFlags::rightCommand;
        case 55: return EventFlags::leftCommand;
        case 56: return EventFlags::leftShift;
        case capsLockKeyCode: return EventFlags::capsLock;
        case 58: return EventFlags::leftOption;
        case 59: return EventFlags::leftControl;
        case 60: return EventFlags::rightShift;
        case 61: return EventFlags::rightOption;
        case 62: return EventFlags::rightControl;
        case fnModifierKeyCode: return EventFlags::function;
        default: return 0;
    }
}

struct KeyEvent {
    EventType type = EventType::keyDown;
    uint16_t keyCode = 0;  // the key that went down or up, or whose modifier changed
    uint64_t flags = 0;    // EventFlags after a flags change; the held modifiers otherwise
};

enum class EventDisposition { pass, consume };

/// Called for every event the tap delivers; its answer says whether the event goes on to
/// the focused application.
using EventTapCallback = std::function<EventDisposition(const KeyEvent&)>;

/// What a tap should deliver. A backend that cannot see every event of the session (X11
/// only sees what it grabs or listens to) uses the hotkey to choose what to watch; the
/// callback still receives everything the mask asks for that the backend can see. A tap
/// for a modifier-key hotkey (or Fn) that asks for key downs also reports the key downs of
/// every other key, so that the client can tell a modifier held for typing (AltGr with Q)
/// from the hotkey; keys the stored numbering lacks come as unknownKeyCode.
struct EventTapRequest {
    uint64_t eventMask = 0;   // EventMask bits
    uint16_t keyCode = 0;     // the hotkey's key code (fnKeyCode for the Fn key)
    uint64_t modifiers = 0;   // EventFlags that must be held with the key; 0 for none
};

/// Whether a tap keeps the hotkey's own key events from the other programs. A hotkey made
/// of one modifier key (or Fn) is only watched: keeping a modifier from everyone would
/// break every shortcut that uses it, so the focused program still sees it.
inline constexpr bool tapWithholdsKey(uint16_t keyCode) {
    return keyCode != fnKeyCode && !isModifierKey(keyCode);
}

/// A tap could not be made. what() says why in words a user can act on; reason() sorts it
/// so that the application can say what to do.
class EventTapError : public std::runtime_error {
public:
    enum class Reason {
        noDisplay,          // no display to connect to
        keyMissing,         // the key (or a required modifier) is not on this keyboard's map
        keyTaken,           // another program already holds the key
        serverUnsupported,  // the display server lacks what watching the key needs
    };

    explicit EventTapError(const std::string& message, Reason reason = Reason::serverUnsupported)
        : std::runtime_error(message), reason_(reason) {}

    Reason reason() const { return reason_; }

private:
    Reason reason_;
};

class EventTap {
public:
    virtual ~EventTap() = default;

    /// A disabled tap delivers nothing and consumes nothing.
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isEnabled() const = 0;

    /// A descriptor that becomes readable when events wait, or -1 when the backend has none
    /// (events are then delivered by the backend itself, on the owner's thread).
    virtual int fileDescriptor() const = 0;
    /// Delivers every waiting event to the callback, on the calling thread.
    virtual void processPendingEvents() = 0;
};

class EventTapProvider {
public:
    virtual ~EventTapProvider() = default;

    /// Creates an enabled tap. Throws EventTapError when it cannot. The callback is called
    /// only from processPendingEvents() (or, for fakes, from their delivery calls).
    virtual std::unique_ptr<EventTap> createTap(const EventTapRequest& request, EventTapCallback callback) = 0;

    /// Whether the keyboard at hand can send the key at all (fnKeyCode: the Fn key). A
    /// backend that cannot tell answers true.
    virtual bool keyboardHasKey(uint16_t keyCode) {
        (void)keyCode;
        return true;
    }
};

}  // namespace desktop
