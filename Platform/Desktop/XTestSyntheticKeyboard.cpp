#include "Platform/Desktop/XTestSyntheticKeyboard.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <vector>

#include "Platform/Desktop/EventTap.hpp"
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

void XTestSyntheticKeyboard::post(const SyntheticKeyEvent& event) {
    if (!display_) return;
    Display* display = display_->handle();
    const unsigned int key = serverKeyCode(event.keyCode);
    if (key == 0) return;
    std::vector<unsigned int> modifiers;
    for (KeySym keysym : modifierKeys(event.flags)) {
        if (KeyCode code = XKeysymToKeycode(display, keysym); code != 0) modifiers.push_back(code);
    }
    X11ErrorTrap trap(*display_);
    if (event.keyDown) {
        for (unsigned int modifier : modifiers) XTestFakeKeyEvent(display, modifier, True, CurrentTime);
        XTestFakeKeyEvent(display, key, True, CurrentTime);
    } else {
        XTestFakeKeyEvent(display, key, False, CurrentTime);
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
            XTestFakeKeyEvent(display, *it, False, CurrentTime);
        }
    }
    trap.sync();
}

}  // namespace desktop
