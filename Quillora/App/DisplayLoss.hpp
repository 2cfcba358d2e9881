#pragma once
// Ends the application cleanly when its X display goes away (the X server ended, the session
// closed), idle or in the middle of a dictation.
//
// Both kinds of X connection the application holds notice the loss: Qt's own (its windows),
// which reports "The X11 connection broke" and then calls exit(), and the Xlib connections
// of the desktop backends (hotkey, synthetic keys, active window), whose I/O error handler
// calls exit() too. exit() would run exit handlers and static destructors while the objects
// of main() and of other threads still live, and nothing would put the volume back or remove
// the private folder and socket. Instead, the first to notice runs the teardown given here,
// the reason goes to standard error, and the process ends at once with status 1, running no
// destructor.

#include <functional>
#include <string>

namespace quillora {

class DisplayLoss {
public:
    /// The line written to standard error, with its line feed.
    static std::string message(const std::string& displayName);

    /// Installs the handlers of both kinds of connection. `teardown` puts back what the
    /// process changed outside itself (a lowered volume, its temporary folder and socket);
    /// it must not use the display. Call once, on the main thread, after the Qt
    /// application object exists.
    static void install(std::function<void()> teardown);

    /// Runs the teardown once, writes message() and ends the process with status 1. A
    /// second caller (another thread noticing at the same time) waits for that end.
    [[noreturn]] static void end(const std::string& displayName);
};

}  // namespace quillora
