#include "Platform/Desktop/X11FrontmostApplication.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace desktop {

namespace {

// Ancestors are walked up to this depth at most: reparenting window managers add a frame
// or two; a longer chain means something is wrong.
constexpr int maximumAncestors = 16;

std::optional<std::string> stringProperty(Display* display, Window window, const char* name) {
    Atom property = XInternAtom(display, name, True);
    if (property == None) return std::nullopt;  // nobody ever set it on this server
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    int status = XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type, &format,
                                    &count, &remaining, &data);
    std::optional<std::string> result;
    if (status == Success && data != nullptr && format == 8 && count > 0) {
        result = std::string(reinterpret_cast<const char*>(data), count);
    }
    if (data != nullptr) XFree(data);
    return result;
}

Window activeWindow(Display* display, Window root) {
    Atom property = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
    if (property != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        Window window = None;
        if (XGetWindowProperty(display, root, property, 0, 1, False, XA_WINDOW, &type, &format, &count, &remaining,
                               &data) == Success &&
            data != nullptr && format == 32 && count == 1) {
            window = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
        }
        if (data != nullptr) XFree(data);
        if (window != None) return window;
    }
    // Without a window manager the input focus is what the user types into.
    Window focus = None;
    int revertTo = 0;
    XGetInputFocus(display, &focus, &revertTo);
    if (focus == PointerRoot || focus == root) return None;
    return focus;
}

std::optional<std::string> windowIdentifier(Display* display, Window window) {
    for (auto& name : {"_GTK_APPLICATION_ID", "_KDE_NET_WM_DESKTOP_FILE"}) {
        if (auto id = stringProperty(display, window, name); id && !id->empty()) return id;
    }
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint) == 0) return std::nullopt;
    std::optional<std::string> result;
    if (hint.res_class != nullptr && hint.res_class[0] != '\0') {
        result = hint.res_class;
    } else if (hint.res_name != nullptr && hint.res_name[0] != '\0') {
        result = hint.res_name;
    }
    if (hint.res_class != nullptr) XFree(hint.res_class);
    if (hint.res_name != nullptr) XFree(hint.res_name);
    return result;
}

}  // namespace

X11FrontmostApplication::X11FrontmostApplication(const std::optional<std::string>& displayName)
    : display_(X11Display::open(displayName, unavailableReason_)) {}

std::optional<std::string> X11FrontmostApplication::unavailableReason() const {
    if (display_) return std::nullopt;
    return unavailableReason_;
}

std::optional<std::string> X11FrontmostApplication::bundleIdentifier() {
    if (!display_) return std::nullopt;
    Display* display = display_->handle();
    const Window root = display_->rootWindow();
    // The window may vanish while it is being looked at; that only means "no identifier".
    X11ErrorTrap trap(*display_);
    Window window = activeWindow(display, root);
    // The focus may sit in a child window of the application's top-level window, which is
    // the one that carries the names.
    for (int depth = 0; window != None && window != root && depth < maximumAncestors; ++depth) {
        auto identifier = windowIdentifier(display, window);
        if (trap.sync() != 0) return std::nullopt;
        if (identifier) return identifier;
        Window rootReturn = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned int childCount = 0;
        if (XQueryTree(display, window, &rootReturn, &parent, &children, &childCount) == 0) return std::nullopt;
        if (children != nullptr) XFree(children);
        window = parent;
    }
    return std::nullopt;
}

}  // namespace desktop
