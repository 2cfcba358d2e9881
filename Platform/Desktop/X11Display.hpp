#pragma once
// One connection to an X server, shared by the X11 backends of this folder (active window,
// synthetic keys, global hotkey). Opening reports "unavailable" with a reason instead of
// failing hard, so a headless process keeps running on its fakes.
//
// Xlib's own headers stay out of this file: their macros (None, Bool, Status, KeyPress...)
// would leak into every includer. Backends include <X11/Xlib.h> in their .cpp files and
// use handle(), which is Xlib's `Display*`.

#include <memory>
#include <optional>
#include <string>

struct _XDisplay;  // Xlib's Display

namespace desktop {

class X11Display {
public:
    /// Connects to `name`, or to $DISPLAY when no name is given. Returns nullptr when there
    /// is no display to connect to, and says why in `unavailableReason`.
    static std::unique_ptr<X11Display> open(const std::optional<std::string>& name,
                                            std::string& unavailableReason);

    ~X11Display();
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    /// Xlib's Display*. One connection must not be used by two threads at once: a component
    /// that works on its own thread (an event loop) opens a connection of its own.
    _XDisplay* handle() const { return display_; }
    /// The name the connection was opened with (":99").
    const std::string& name() const { return name_; }
    /// The root window of the default screen.
    unsigned long rootWindow() const;

    /// What the process does when a connection to the X server breaks (the server ended,
    /// the session closed): called with the display's name on the thread that noticed.
    /// Xlib cannot go on with a broken connection and ends the process with exit() when the
    /// handler returns, so the handler should end the process itself. Null: Xlib's own
    /// message, then exit(). Process-wide, for every connection.
    using ConnectionLostHandler = void (*)(const char* displayName);
    static void setConnectionLostHandler(ConnectionLostHandler handler);

private:
    X11Display(_XDisplay* display, std::string name);

    _XDisplay* display_;
    std::string name_;
};

/// Catches X protocol errors (a window that vanished, a missing extension request) raised by
/// the calls made during its lifetime on one connection, instead of Xlib's default handler,
/// which ends the process. Errors are recorded per thread.
class X11ErrorTrap {
public:
    explicit X11ErrorTrap(const X11Display& display);
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

    /// Waits for the server to answer every request made so far, then returns the first
    /// error code seen since the trap was set (0 when none).
    int sync();

private:
    const X11Display& display_;
    int previous_;
};

}  // namespace desktop
