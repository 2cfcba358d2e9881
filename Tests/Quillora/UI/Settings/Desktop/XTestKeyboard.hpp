#pragma once
// Keys typed on an X server through the XTest extension, from a connection of its own.
// Kept apart from Qt's headers, which Xlib's macros would break.

#include <memory>
#include <string>

namespace quillora::testing {

class XTestKeyboard {
public:
    /// Connects to `display`; nullptr when it cannot.
    static std::unique_ptr<XTestKeyboard> open(const std::string& display);
    ~XTestKeyboard();
    XTestKeyboard(const XTestKeyboard&) = delete;
    XTestKeyboard& operator=(const XTestKeyboard&) = delete;

    /// Whether the server's keymap has a key for the keysym.
    bool hasKey(unsigned long keysym) const;
    /// Presses or releases the key of the keysym; false when the keymap lacks it.
    bool send(unsigned long keysym, bool press);

private:
    explicit XTestKeyboard(void* display) : display_(display) {}
    void* display_;
};

}  // namespace quillora::testing
