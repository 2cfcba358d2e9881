#include "Platform/Desktop/X11Display.hpp"

#include <X11/Xlib.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace desktop {

namespace {

// The first X error seen on this thread while a trap is set; Xlib calls the error handler
// on the thread that reads the server's reply, which is the thread that made the request.
thread_local int trappedError = 0;
thread_local int activeTraps = 0;

int recordError(Display*, XErrorEvent* event) {
    if (trappedError == 0) trappedError = event->error_code;
    // Outside a trap an error is still harmless to the process: Xlib's default handler
    // would end it, and a vanished window is routine for a desktop client.
    return 0;
}

std::atomic<X11Display::ConnectionLostHandler> connectionLost{nullptr};
XIOErrorHandler xlibConnectionLost = nullptr;  // Xlib's own, which prints and exits

int onConnectionLost(Display* display) {
    if (auto handler = connectionLost.load()) handler(DisplayString(display));
    return xlibConnectionLost != nullptr ? xlibConnectionLost(display) : 0;
}

void prepareXlib() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Several components hold connections on different threads.
        XInitThreads();
        XSetErrorHandler(recordError);
        xlibConnectionLost = XSetIOErrorHandler(onConnectionLost);
    });
}

}  // namespace

std::unique_ptr<X11Display> X11Display::open(const std::optional<std::string>& name,
                                             std::string& unavailableReason) {
    std::string displayName;
    if (name) {
        displayName = *name;
    } else if (const char* fromEnvironment = std::getenv("DISPLAY")) {
        displayName = fromEnvironment;
    }
    if (displayName.empty()) {
        unavailableReason = "no X display (DISPLAY is not set)";
        return nullptr;
    }
    prepareXlib();
    Display* display = XOpenDisplay(displayName.c_str());
    if (display == nullptr) {
        unavailableReason = "cannot open X display \"" + displayName + "\"";
        return nullptr;
    }
    unavailableReason.clear();
    return std::unique_ptr<X11Display>(new X11Display(display, displayName));
}

X11Display::X11Display(_XDisplay* display, std::string name)
    : display_(display), name_(std::move(name)) {}

X11Display::~X11Display() {
    XCloseDisplay(display_);
}

void X11Display::setConnectionLostHandler(ConnectionLostHandler handler) {
    prepareXlib();
    connectionLost.store(handler);
}

unsigned long X11Display::rootWindow() const {
    return DefaultRootWindow(display_);
}

X11ErrorTrap::X11ErrorTrap(const X11Display& display) : display_(display), previous_(trappedError) {
    XSync(display_.handle(), False);  // errors of earlier requests are not ours
    trappedError = 0;
    ++activeTraps;
}

X11ErrorTrap::~X11ErrorTrap() {
    XSync(display_.handle(), False);
    --activeTraps;
    // An enclosing trap still sees the first error of its own lifetime.
    if (activeTraps == 0) {
        trappedError = 0;
    } else if (previous_ != 0) {
        trappedError = previous_;
    }
}

int X11ErrorTrap::sync() {
    XSync(display_.handle(), False);
    return trappedError;
}

}  // namespace desktop
