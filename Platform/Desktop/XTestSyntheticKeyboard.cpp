#include "Platform/Desktop/XTestSyntheticKeyboard.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "Platform/Desktop/EventTap.hpp"
#include "Platform/Desktop/SyntheticKeyEchoes.hpp"
#include "Platform/Desktop/X11KeyTable.hpp"

namespace desktop {

namespace {

// The modifier keys held for each flag, in pressing order. Command and Control both become
// Ctrl: the Linux desktop's shortcut modifier.
std::vector<KeySym> modifierKeys(uint64_t flags) {
    std::vector<KeySym> keys;
    if (flags & (EventFlags::command | EventFlags::control)) keys.push_back(XK_Control_L);
    if (flags & EventFlags::shift) keys.push_back(XK_Shift_L);
    if (flags & EventFlags::option) keys.push_back(XK_Alt_L);
    return keys;
}

using KeyBits = std::array<char, 32>;  // one bit per X key code, as XQueryKeymap gives them

bool isDown(const KeyBits& keys, unsigned int keycode) {
    return keycode < 256 && (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
}

// Keys that switch a lock when pressed: pressing one again would change the lock, and
// holding one adds nothing to a shortcut.
bool isLockKey(KeySym keysym) {
    switch (keysym) {
        case XK_Caps_Lock: case XK_Shift_Lock: case XK_Num_Lock: case XK_Scroll_Lock:
        case XK_ISO_Lock: case XK_ISO_Level3_Lock: case XK_ISO_Level5_Lock:
            return true;
        default:
            return false;
    }
}

// The X modifier bits (ShiftMask, ControlMask, Mod1Mask...) each key code sets when held.
// The Lock row is left out: Caps Lock is a lock, not a modifier a user holds.
std::array<unsigned int, 256> modifierBitsOfKeys(Display* display) {
    std::array<unsigned int, 256> bits{};
    XModifierKeymap* map = XGetModifierMapping(display);
    if (map == nullptr) return bits;
    for (int modifier = 0; modifier < 8; ++modifier) {
        if (modifier == LockMapIndex) continue;
        for (int i = 0; i < map->max_keypermod; ++i) {
            KeyCode code = map->modifiermap[modifier * map->max_keypermod + i];
            if (code != 0 && !isLockKey(XkbKeycodeToKeysym(display, code, 0, 0))) bits[code] |= 1u << modifier;
        }
    }
    XFreeModifiermap(map);
    return bits;
}

// The keyboard the core XTest events go through: the master keyboard of this client's
// pointer (the first master keyboard when the client has none of its own).
int masterKeyboard(Display* display, const XIDeviceInfo* devices, int count) {
    int pointer = 0;
    if (XIGetClientPointer(display, 0, &pointer) && pointer > 0) {
        for (int i = 0; i < count; ++i) {
            if (devices[i].deviceid == pointer && devices[i].use == XIMasterPointer) return devices[i].attachment;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (devices[i].use == XIMasterKeyboard) return devices[i].deviceid;
    }
    return -1;
}

bool isXTestDevice(Display* display, int device) {
    const Atom xtestProperty = XInternAtom(display, "XTEST Device", True);
    if (xtestProperty == 0) return false;
    int count = 0;
    Atom* properties = XIListProperties(display, device, &count);
    const bool found =
        properties != nullptr && std::find(properties, properties + count, xtestProperty) != properties + count;
    if (properties != nullptr) XFree(properties);
    return found;
}

// Which key codes a slave keyboard holds down, as the device itself counts them.
std::optional<KeyBits> keysHeldBy(Display* display, int device) {
    XDevice* handle = XOpenDevice(display, static_cast<XID>(device));
    if (handle == nullptr) return std::nullopt;
    std::optional<KeyBits> held;
    if (XDeviceState* state = XQueryDeviceState(display, handle)) {
        auto* input = state->data;
        for (int i = 0; i < state->num_classes; ++i) {
            if (input->c_class == KeyClass) {
                const auto* keys = reinterpret_cast<const XKeyState*>(input);
                held.emplace();
                std::memcpy(held->data(), keys->keys, held->size());
            }
            input = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(input) + input->length);
        }
        XFreeDeviceState(state);
    }
    XCloseDevice(display, handle);
    return held;
}

}  // namespace

XTestSyntheticKeyboard::XTestSyntheticKeyboard(const std::optional<std::string>& displayName)
    : display_(X11Display::open(displayName, unavailableReason_)) {
    if (!display_) return;
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display_->handle(), &eventBase, &errorBase, &major, &minor)) {
        unavailableReason_ = "the X server \"" + display_->name() + "\" has no XTest extension";
        display_.reset();
    }
}

std::optional<std::string> XTestSyntheticKeyboard::unavailableReason() const {
    if (display_) return std::nullopt;
    return unavailableReason_;
}

unsigned int XTestSyntheticKeyboard::serverKeyCode(uint16_t keyCode) const {
    for (KeySym keysym : X11KeyTable::keysyms(keyCode)) {
        if (KeyCode code = XKeysymToKeycode(display_->handle(), keysym); code != 0) return code;
    }
    return 0;
}

std::optional<SyntheticKeyEvent> XTestSyntheticKeyboard::createKeyboardEvent(uint16_t keyCode, bool keyDown) {
    if (!display_ || serverKeyCode(keyCode) == 0) return std::nullopt;
    return SyntheticKeyEvent{keyCode, keyDown, 0};
}

void XTestSyntheticKeyboard::sendKey(int device, unsigned int keycode, bool press) {
    Display* display = display_->handle();
    // The device went away when it cannot be opened: the XTest device still changes what
    // the programs see.
    XDevice* handle = device >= 0 && device != xtestDevice_ ? XOpenDevice(display, static_cast<XID>(device)) : nullptr;
    const int source = handle != nullptr ? device : xtestDevice_ >= 0 ? xtestDevice_ : SyntheticKeyEchoes::anyDevice;
    SyntheticKeyEchoes::shared().expect({display_->name(), static_cast<int>(keycode), press, source});
    if (handle != nullptr) {
        XTestFakeDeviceKeyEvent(display, handle, keycode, press ? True : False, nullptr, 0, CurrentTime);
        XCloseDevice(display, handle);
    } else {
        XTestFakeKeyEvent(display, keycode, press ? True : False, CurrentTime);
    }
}

void XTestSyntheticKeyboard::beginShortcut(uint64_t flags) {
    Display* display = display_->handle();
    const auto modifierBits = modifierBitsOfKeys(display);

    // The keys the shortcut asks for, and the modifier bits they stand for.
    std::vector<unsigned int> wanted;
    unsigned int wantedBits = 0;
    for (KeySym keysym : modifierKeys(flags)) {
        if (KeyCode code = XKeysymToKeycode(display, keysym); code != 0) {
            wanted.push_back(code);
            wantedBits |= modifierBits[code];
        }
    }

    // The modifier keys held now, on any keyboard. One the shortcut asks for stays held: it
    // serves the shortcut; the others are set aside.
    KeyBits held{};
    XQueryKeymap(display, held.data());
    unsigned int keptBits = 0;
    std::vector<unsigned int> toSetAside;
    for (unsigned int code = 8; code < 256; ++code) {
        if (!isDown(held, code) || modifierBits[code] == 0) continue;
        if ((modifierBits[code] & ~wantedBits) == 0) {
            keptBits |= modifierBits[code];
        } else {
            toSetAside.push_back(code);
        }
    }

    // Which keyboard devices hold them: each is released and pressed again where it is held.
    // Only looked up when something is held, which is rare: it takes a few requests per device.
    xtestDevice_ = -1;
    std::vector<std::pair<int, KeyBits>> slaves;
    if (!toSetAside.empty()) {
        int deviceCount = 0;
        XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &deviceCount);
        const int master = devices != nullptr ? masterKeyboard(display, devices, deviceCount) : -1;
        for (int i = 0; i < deviceCount; ++i) {
            if (devices[i].use != XISlaveKeyboard || devices[i].attachment != master) continue;
            if (isXTestDevice(display, devices[i].deviceid)) xtestDevice_ = devices[i].deviceid;
            if (auto keys = keysHeldBy(display, devices[i].deviceid)) slaves.emplace_back(devices[i].deviceid, *keys);
        }
        if (devices != nullptr) XIFreeDeviceInfo(devices);
    }
    setAside_.clear();
    for (unsigned int code : toSetAside) {
        const size_t before = setAside_.size();
        for (const auto& [device, keys] : slaves) {
            if (isDown(keys, code)) setAside_.push_back({device, code});
        }
        // Held, but by no device the server lists (it was unplugged while held).
        if (setAside_.size() == before) setAside_.push_back({xtestDevice_, code});
    }

    for (const HeldModifier& modifier : setAside_) sendKey(modifier.device, modifier.keycode, false);
    pressedModifiers_.clear();
    for (unsigned int code : wanted) {
        if (modifierBits[code] != 0 && (modifierBits[code] & ~keptBits) == 0) continue;
        sendKey(xtestDevice_, code, true);
        pressedModifiers_.push_back(code);
    }
}

void XTestSyntheticKeyboard::endShortcut() {
    for (auto code = pressedModifiers_.rbegin(); code != pressedModifiers_.rend(); ++code) {
        sendKey(xtestDevice_, *code, false);
    }
    pressedModifiers_.clear();
    // Pressed again without asking whether the user still holds them: the shortcut is a
    // handful of requests sent at once, and a device counts a key it was told to release as
    // up, so a release by the user within them would not show anyway.
    for (const HeldModifier& modifier : setAside_) sendKey(modifier.device, modifier.keycode, true);
    setAside_.clear();
}

void XTestSyntheticKeyboard::post(const SyntheticKeyEvent& event) {
    if (!display_) return;
    const unsigned int key = serverKeyCode(event.keyCode);
    if (key == 0) return;
    X11ErrorTrap trap(*display_);
    if (event.keyDown) {
        beginShortcut(event.flags);
        sendKey(xtestDevice_, key, true);
    } else {
        sendKey(xtestDevice_, key, false);
        endShortcut();
    }
    trap.sync();
}

}  // namespace desktop
