/*
 * Looks up which key carries a keysym in the server's keymap and injects a press or release of
 * that key through XTest. The connection opened by the factory belongs to the object and is closed
 * with it.
 */
#include "Tests/Quillora/UI/Settings/Desktop/XTestKeyboard.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quillora::testing {

std::unique_ptr<XTestKeyboard> XTestKeyboard::open(const std::string& display) {
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection) return nullptr;
    return std::unique_ptr<XTestKeyboard>(new XTestKeyboard(connection));
}

XTestKeyboard::~XTestKeyboard() { XCloseDisplay(static_cast<Display*>(display_)); }

bool XTestKeyboard::hasKey(unsigned long keysym) const {
    return XKeysymToKeycode(static_cast<Display*>(display_), keysym) != 0;
}

bool XTestKeyboard::send(unsigned long keysym, bool press) {
    auto* connection = static_cast<Display*>(display_);
    KeyCode code = XKeysymToKeycode(connection, keysym);
    if (code == 0) return false;
    XTestFakeKeyEvent(connection, code, press ? True : False, CurrentTime);
    // Xlib buffers requests: without the flush the event could stay in this process while a test
    // waits for it.
    XFlush(connection);
    return true;
}

}  // namespace quillora::testing
