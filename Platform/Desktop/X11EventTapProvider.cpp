/*
 * Watches one global hotkey on an X11 connection of its own and reports it through a callback. An
 * ordinary key is grabbed on the root window, which keeps its presses from other programs; a
 * modifier key or Fn is followed through XInput raw events, which only observe. The constructor
 * picks the way, works out key codes and masks from the keyboard map and starts watching. After
 * that the owner waits on the file descriptor and calls processPendingEvents, which runs the
 * callback on the calling thread. Hotkeys that cannot be watched end in an EventTapError.
 */
#include "Platform/Desktop/X11EventTapProvider.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <vector>

#include "Platform/Desktop/SyntheticKeyEchoes.hpp"
#include "Platform/Desktop/X11Display.hpp"
#include "Platform/Desktop/X11KeyTable.hpp"

namespace desktop {

namespace {

// Wording for error messages. Fn is named outright, a key without keysyms is given by its number
// alone, and a keysym Xlib has no name for shows as "?".
std::string keyDescription(uint16_t keyCode) {
    if (keyCode == fnKeyCode) return "the Fn key";
    const auto& keysyms = X11KeyTable::keysyms(keyCode);
    if (keysyms.empty()) return "key code " + std::to_string(keyCode);
    const char* name = XKeysymToString(keysyms.front());
    return std::string("the key ") + (name ? name : "?") + " (key code " + std::to_string(keyCode) + ")";
}

// The X modifier bits (Mod1Mask...) that hold the given keysyms on this display; 0 when none.
unsigned int modifierMaskOf(Display* display, std::initializer_list<KeySym> keysyms) {
    unsigned int mask = 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (map == nullptr) return 0;
    // The map is eight rows of `max_keypermod` key codes, one row per modifier bit, with 0 for an
    // unused slot. A keysym found in row 3 sets 1 << 3 = 8, which is Mod1Mask. Level 1 is searched
    // too, because a keysym such as Meta may sit only on the shifted level of a key.
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int i = 0; i < map->max_keypermod; ++i) {
            KeyCode code = map->modifiermap[modifier * map->max_keypermod + i];
            if (code == 0) continue;
            for (int level = 0; level < 2; ++level) {
                KeySym held = XkbKeycodeToKeysym(display, code, 0, level);
                if (std::find(keysyms.begin(), keysyms.end(), held) != keysyms.end()) mask |= 1u << modifier;
            }
        }
    }
    XFreeModifiermap(map);
    return mask;
}

// The X key codes that send the key (on any level of the keyboard map); none when the map
// lacks it.
std::vector<int> keyboardKeycodes(Display* dpy, uint16_t keyCode) {
    // A set, since both searches below often find the same code. The scan finds every key with the
    // keysym on its unshifted level, so two such keys both work as the hotkey; XKeysymToKeycode
    // adds a key that has it only on another level.
    std::set<int> found;
    int minKeycode = 0;
    int maxKeycode = 0;
    XDisplayKeycodes(dpy, &minKeycode, &maxKeycode);
    for (KeySym keysym : X11KeyTable::keysyms(keyCode)) {
        for (int code = minKeycode; code <= maxKeycode; ++code) {
            if (XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(code), 0, 0) == keysym) found.insert(code);
        }
        if (KeyCode code = XKeysymToKeycode(dpy, keysym); code != 0) found.insert(code);
    }
    return {found.begin(), found.end()};
}

// The tap for one request. `modifierOnly_`, the key codes and the masks are settled in the
// constructor and stay fixed, so switching off and on again repeats the same selection or the same
// grabs without reading the keyboard map anew.
class X11EventTap : public EventTap {
public:
    X11EventTap(std::unique_ptr<X11Display> display, const EventTapRequest& request, EventTapCallback callback)
        : display_(std::move(display)), request_(request), callback_(std::move(callback)) {
        Display* dpy = display_->handle();
        // A held key then repeats as presses alone. Without this each repeat would arrive as a
        // release and a press, and the hotkey would seem to be let go over and over.
        XkbSetDetectableAutoRepeat(dpy, True, nullptr);
        // These masks have to be known before prepareGrabModifiers, which builds the grabs from
        // them; flagsOfState later reads the Alt and Super masks as well.
        optionMask_ = modifierMaskOf(dpy, {XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R});
        commandMask_ = modifierMaskOf(dpy, {XK_Super_L, XK_Super_R});
        numLockMask_ = modifierMaskOf(dpy, {XK_Num_Lock});
        levelThreeMask_ = modifierMaskOf(dpy, {XK_ISO_Level3_Shift, XK_Mode_switch});

        modifierOnly_ = request.keyCode == fnKeyCode || isModifierKey(request.keyCode);
        keycodes_ = keycodesOf(request.keyCode);
        if (keycodes_.empty()) {
            if (request.keyCode == fnKeyCode || request.keyCode == fnModifierKeyCode) {
                throw EventTapError("the Fn key sends no key event on this keyboard (no key is mapped to XF86Fn)",
                                    EventTapError::Reason::keyMissing);
            }
            throw EventTapError(keyDescription(request.keyCode) + " is not on this keyboard's map",
                                EventTapError::Reason::keyMissing);
        }
        if (modifierOnly_) {
            prepareRawEvents();
        } else {
            prepareGrabModifiers();
        }
        // If this throws, the destructor does not run, but `display_` is already built and closes
        // the connection, and the server drops a closed connection's grabs and selections.
        enable();
    }

    ~X11EventTap() override {
        if (enabled_) disable();
    }

    // Switching on can throw EventTapError just as the constructor can, for instance when another
    // program has grabbed the key meanwhile; the tap then stays disabled.
    void setEnabled(bool enabled) override {
        if (enabled == enabled_) return;
        if (enabled) {
            enable();
        } else {
            disable();
        }
    }

    bool isEnabled() const override { return enabled_; }

    int fileDescriptor() const override { return ConnectionNumber(display_->handle()); }

    void processPendingEvents() override {
        Display* dpy = display_->handle();
        // Empties the whole queue, because Xlib may read several events from the socket at once
        // and the descriptor would not become readable again for those. XPending is asked first
        // since XNextEvent blocks on an empty queue.
        while (XPending(dpy) > 0) {
            XEvent event;
            XNextEvent(dpy, &event);
            handle(event);
        }
    }

private:
    // Every key code of this keyboard map whose first keysym is one of the key's keysyms.
    std::vector<int> keycodesOf(uint16_t keyCode) { return keyboardKeycodes(display_->handle(), keyCode); }

    void prepareRawEvents() {
        Display* dpy = display_->handle();
        int event = 0;
        int error = 0;
        if (!XQueryExtension(dpy, "XInputExtension", &xiOpcode_, &event, &error)) {
            throw EventTapError("the X server lacks the XInput extension needed for a modifier-key hotkey");
        }
        int major = 2;
        int minor = 2;
        if (XIQueryVersion(dpy, &major, &minor) != Success) {
            throw EventTapError("the X server lacks XInput 2.2, needed for a modifier-key hotkey");
        }
        // Which physical keys are modifier keys of the stored numbering.
        int minKeycode = 0;
        int maxKeycode = 0;
        XDisplayKeycodes(dpy, &minKeycode, &maxKeycode);
        for (int code = minKeycode; code <= maxKeycode; ++code) {
            KeySym keysym = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(code), 0, 0);
            if (auto stored = X11KeyTable::keyCode(keysym); stored && isModifierKey(*stored)) {
                modifierKeys_[code] = *stored;
            }
        }
        // Runs after the general loop so that the hotkey's own codes win over what the table says.
        // It also adds codes the loop did not recognise, such as that of Fn, which is stored as
        // `fnModifierKeyCode` even if requested as `fnKeyCode`.
        for (int code : keycodes_) {
            modifierKeys_[code] = request_.keyCode == fnKeyCode ? fnModifierKeyCode : request_.keyCode;
        }
    }

    void prepareGrabModifiers() {
        using namespace EventFlags;
        constexpr uint64_t comparedFlags = shift | control | option | command;
        uint64_t required = request_.modifiers & comparedFlags;
        // Without a required modifier a single AnyModifier grab covers every combination, locks
        // included. The hotkey then also arrives with, say, Ctrl held, and the callback can tell
        // from the event's flags.
        if (required == 0) {
            grabModifiers_ = {AnyModifier};
            return;
        }
        unsigned int mods = 0;
        if (required & shift) mods |= ShiftMask;
        if (required & control) mods |= ControlMask;
        if (required & option) {
            if (optionMask_ == 0) {
                throw EventTapError("no modifier of this keyboard map is the Alt (Option) key",
                                    EventTapError::Reason::keyMissing);
            }
            mods |= optionMask_;
        }
        if (required & command) {
            if (commandMask_ == 0) {
                throw EventTapError("no modifier of this keyboard map is the Super (Command) key",
                                    EventTapError::Reason::keyMissing);
            }
            mods |= commandMask_;
        }
        // The lock modifiers do not count in the comparison, so every combination of them
        // is grabbed as well.
        std::vector<unsigned int> locks;
        // X matches the modifiers of a grab exactly, so Ctrl+key grabbed alone would fail with
        // Caps Lock on. With Ctrl = 4, Caps Lock = 2, Num Lock = 16 and level three = 128, the
        // subsets give 4, 6, 20, 22, 132, 134, 148 and 150. A lock that has no bit, repeats
        // another or is itself required is left out, which avoids duplicate grabs.
        for (unsigned int lock : {static_cast<unsigned int>(LockMask), numLockMask_, levelThreeMask_}) {
            if (lock != 0 && (lock & mods) == 0 &&
                std::find(locks.begin(), locks.end(), lock) == locks.end()) {
                locks.push_back(lock);
            }
        }
        for (unsigned int subset = 0; subset < (1u << locks.size()); ++subset) {
            unsigned int combined = mods;
            for (size_t i = 0; i < locks.size(); ++i) {
                if (subset & (1u << i)) combined |= locks[i];
            }
            grabModifiers_.push_back(combined);
        }
    }

    void enable() {
        Display* dpy = display_->handle();
        Window root = display_->rootWindow();
        if (modifierOnly_) {
            unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
            XISetMask(bits, XI_RawKeyPress);
            XISetMask(bits, XI_RawKeyRelease);
            XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
            // Noted before the events are selected. Noted afterwards, it could be later than an
            // announcement whose event the tap does receive, and that event would pass for the
            // user's.
            watchingSince_ = SyntheticKeyEchoes::shared().now();
            X11ErrorTrap trap(*display_);
            XISelectEvents(dpy, root, &mask, 1);
            if (trap.sync() != 0) throw EventTapError("the X server refused the raw key events of XInput 2");
            // Comes after the selection so that no key change falls between the two. A press that
            // shows up both in this snapshot and as an event is dropped in handle, because the
            // code is already in the set.
            initialiseModifierState();
        } else {
            X11ErrorTrap trap(*display_);
            for (int code : keycodes_) {
                for (unsigned int mods : grabModifiers_) {
                    XGrabKey(dpy, code, mods, root, False, GrabModeAsync, GrabModeAsync);
                }
            }
            // XGrabKey has no reply, so a refusal is known only after the sync. One refused
            // combination gives up the whole hotkey, and ungrab takes back those that were
            // granted.
            if (trap.sync() != 0) {
                ungrab();
                throw EventTapError(keyDescription(request_.keyCode) +
                                        " with these modifiers is already taken by another program",
                                    EventTapError::Reason::keyTaken);
            }
        }
        XFlush(dpy);
        enabled_ = true;
    }

    void disable() {
        Display* dpy = display_->handle();
        if (modifierOnly_) {
            unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
            // The mask has no bit set, which withdraws the selection made in enable.
            XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
            XISelectEvents(dpy, display_->rootWindow(), &mask, 1);
        } else {
            ungrab();
        }
        XFlush(dpy);
        enabled_ = false;
    }

    void ungrab() {
        X11ErrorTrap trap(*display_);
        for (int code : keycodes_) {
            for (unsigned int mods : grabModifiers_) XUngrabKey(display_->handle(), code, mods, display_->rootWindow());
        }
        trap.sync();
    }

    // Modifier keys already held when the tap starts count as held.
    void initialiseModifierState() {
        // Whatever was held before a pause is stale, since releases made while the tap was off
        // were not seen.
        pressedModifierKeys_.clear();
        char keys[32] = {};
        XQueryKeymap(display_->handle(), keys);
        for (const auto& [code, stored] : modifierKeys_) {
            // The keymap has one bit per key code: code 50 is bit 2 of byte 6.
            if (keys[code / 8] & (1 << (code % 8))) pressedModifierKeys_.insert(code);
        }
    }

    uint64_t flagsOfState(unsigned int state) const {
        // Built from the modifier state X sends with the event, which does not tell left keys from
        // right ones; the raw path adds device flags from the keys themselves.
        uint64_t flags = 0;
        if (state & ShiftMask) flags |= EventFlags::shift;
        if (state & ControlMask) flags |= EventFlags::control;
        if (state & LockMask) flags |= EventFlags::capsLock;
        if (optionMask_ != 0 && (state & optionMask_)) flags |= EventFlags::option;
        if (commandMask_ != 0 && (state & commandMask_)) flags |= EventFlags::command;
        return flags;
    }

    uint64_t flagsOfHeldModifierKeys() const {
        uint64_t flags = 0;
        for (int code : pressedModifierKeys_) {
            // The lookup cannot fail, as codes enter the set only after being found in
            // `modifierKeys_`. Flags are joined over all held keys, so with both Shift keys down,
            // releasing one leaves the shift flag set.
            uint16_t stored = modifierKeys_.at(code);
            if (stored == capsLockKeyCode) continue;  // a lock: holding it says nothing
            flags |= modifierFlagOfKey(stored) | deviceFlagOfKey(stored);
        }
        return flags;
    }

    void handle(XEvent& event) {
        // The callback may switch the tap off while events are still queued; the rest are then
        // discarded here.
        if (!enabled_) return;
        if (event.type == KeyPress || event.type == KeyRelease) {
            if (modifierOnly_) return;
            // While the hotkey is held its grab holds the whole keyboard, so other keys
            // come here too; they are not the hotkey's.
            int code = static_cast<int>(event.xkey.keycode);
            if (std::find(keycodes_.begin(), keycodes_.end(), code) == keycodes_.end()) return;
            KeyEvent keyEvent{event.type == KeyPress ? EventType::keyDown : EventType::keyUp, request_.keyCode,
                              flagsOfState(event.xkey.state)};
            // A grabbed event has already been kept from the other programs, and only the
            // hotkey's own presses are grabbed, so the answer changes nothing here.
            callback_(keyEvent);
            return;
        }
        // `xiOpcode_` stays -1 for a grabbed hotkey, so this branch is only for the raw events.
        if (event.type == GenericEvent && event.xcookie.extension == xiOpcode_) {
            Display* dpy = display_->handle();
            if (!XGetEventData(dpy, &event.xcookie)) return;
            int evtype = event.xcookie.evtype;
            // Copied out because `raw` points into memory that XFreeEventData releases. Other
            // XInput events leave the code at 0 and go no further.
            int code = 0;
            int source = 0;
            if (evtype == XI_RawKeyPress || evtype == XI_RawKeyRelease) {
                const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
                code = raw->detail;
                source = raw->sourceid;
            }
            XFreeEventData(dpy, &event.xcookie);
            if (code == 0) return;
            // This process's own synthetic keys (a paste, and the modifiers it set aside
            // around it) are not the user's.
            if (SyntheticKeyEchoes::shared().take({display_->name(), code, evtype == XI_RawKeyPress, source},
                                                  watchingSince_)) {
                return;
            }
            // Echoes have already returned, so a modifier that a paste lifts for a moment stays in
            // the held set as long as the user holds it.
            auto stored = modifierKeys_.find(code);
            if (stored == modifierKeys_.end()) {
                // Another key: while a modifier is held it makes the hold typing (AltGr with
                // Q types "@"), which the client has to know. Only its press matters.
                if (evtype == XI_RawKeyPress && (request_.eventMask & EventMask::keyDown) != 0) {
                    KeySym keysym = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(code), 0, 0);
                    uint16_t keyCode = X11KeyTable::keyCode(keysym).value_or(unknownKeyCode);
                    callback_({EventType::keyDown, keyCode, flagsOfHeldModifierKeys()});
                }
                return;
            }
            // The set is updated before the flags are computed, so they describe the keyboard
            // after the change: pressing Ctrl reports control, releasing it reports none. A
            // repeated press, or the release of a key not known to be held, changes nothing and is
            // not reported.
            bool changed = evtype == XI_RawKeyPress ? pressedModifierKeys_.insert(code).second
                                                    : pressedModifierKeys_.erase(code) > 0;
            if (!changed) return;
            callback_({EventType::flagsChanged, stored->second, flagsOfHeldModifierKeys()});
        }
    }

    std::unique_ptr<X11Display> display_;
    EventTapRequest request_;
    EventTapCallback callback_;
    bool enabled_ = false;
    bool modifierOnly_ = false;
    std::vector<int> keycodes_;
    std::vector<unsigned int> grabModifiers_;
    unsigned int optionMask_ = 0;
    unsigned int commandMask_ = 0;
    unsigned int numLockMask_ = 0;
    unsigned int levelThreeMask_ = 0;
    int xiOpcode_ = -1;
    std::map<int, uint16_t> modifierKeys_;  // X key code -> stored key code, modifier keys only
    // X key codes rather than stored ones, so two physical keys with the same meaning are tracked
    // apart.
    std::set<int> pressedModifierKeys_;
    std::chrono::steady_clock::time_point watchingSince_;  // when the raw events were last selected
};

}  // namespace

X11EventTapProvider::X11EventTapProvider(std::optional<std::string> displayName)
    : displayName_(std::move(displayName)) {}

// Each tap gets its own connection, so its events and grabs are separate from those of other taps.
std::unique_ptr<EventTap> X11EventTapProvider::createTap(const EventTapRequest& request, EventTapCallback callback) {
    std::string reason;
    auto display = X11Display::open(displayName_, reason);
    if (!display) throw EventTapError(reason, EventTapError::Reason::noDisplay);
    return std::make_unique<X11EventTap>(std::move(display), request, std::move(callback));
}

// Opens a connection just for the question and closes it on return. False means either that the
// key is missing or that no display could be opened; true does not promise that createTap
// succeeds, since the key may be taken.
bool X11EventTapProvider::keyboardHasKey(uint16_t keyCode) {
    std::string reason;
    auto display = X11Display::open(displayName_, reason);
    return display && !keyboardKeycodes(display->handle(), keyCode).empty();
}

}  // namespace desktop
