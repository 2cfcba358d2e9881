// Runs the menu-bar extra on a real X server beside a minimal system tray of its own (the
// freedesktop XEmbed tray protocol: it owns the tray selection and takes in the icon windows
// that ask to dock), and reports what happens, one "KEY value" line each:
//   TRAY_AVAILABLE 0|1     whether the toolkit found the tray
//   PRESENTATION 0|1       0: tray icon with popup, 1: ordinary window
//   ICON x y w h           where the docked icon is on the screen
//   ICON_CHANGED 0|1       whether the icon's pixels changed when dictation started
//   SYMBOL_LISTENING 0|1   whether the icon's symbol is the listening one
//   PANEL_OPEN 0|1         after a click on the icon
//   PANEL x y w h          the popup's place
//   PANEL_CLOSED 0|1       after a click outside the popup
// then "DONE". Exits with 2 when a step does not happen within ten seconds.

#include <QApplication>
#include <QElapsedTimer>
#include <QSystemTrayIcon>
#include <QWidget>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <functional>
#include <vector>

#include "Platform/Audio/FakeAudioHardware.hpp"
#include "Quillora/App/AppState.hpp"
#include "Quillora/App/SettingsManager.hpp"
#include "Quillora/App/SoftwareUpdater.hpp"
#include "Quillora/UI/MenuBar/MenuBarExtra.hpp"
#include "Tests/Quillora/UI/FakePermissionServices.hpp"
#include "Tests/Support/Qt/ProbeSteps.hpp"

namespace {

constexpr long requestDock = 0;
constexpr int trayX = 500;
constexpr int iconSize = 24;

using testsupport::probe::say;

// The tray: a strip at the top of the screen that owns the tray selection.
class Tray {
public:
    explicit Tray(Display* display) : display_(display) {
        const Window root = DefaultRootWindow(display_);
        window_ = XCreateSimpleWindow(display_, root, trayX, 0, 120, iconSize, 0, 0, 0x303030);
        XSetWindowAttributes attributes;
        attributes.override_redirect = True;
        XChangeWindowAttributes(display_, window_, CWOverrideRedirect, &attributes);
        XMapWindow(display_, window_);
        const Atom selection = XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False);
        opcode_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
        XSetSelectionOwner(display_, selection, window_, CurrentTime);
        // Tell clients already running that a tray is here.
        XClientMessageEvent manager{};
        manager.type = ClientMessage;
        manager.window = root;
        manager.message_type = XInternAtom(display_, "MANAGER", False);
        manager.format = 32;
        manager.data.l[0] = CurrentTime;
        manager.data.l[1] = static_cast<long>(selection);
        manager.data.l[2] = static_cast<long>(window_);
        XSendEvent(display_, root, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&manager));
        XSync(display_, False);
    }

    // Takes in icons that asked to dock since the last call.
    void service() {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type != ClientMessage || event.xclient.message_type != opcode_) continue;
            if (event.xclient.data.l[1] != requestDock) continue;
            const Window icon = static_cast<Window>(event.xclient.data.l[2]);
            XReparentWindow(display_, icon, window_, static_cast<int>(icons_.size()) * iconSize, 0);
            XResizeWindow(display_, icon, iconSize, iconSize);
            XMapWindow(display_, icon);
            XSync(display_, False);
            icons_.push_back(icon);
        }
    }

    const std::vector<Window>& icons() const { return icons_; }

private:
    Display* display_;
    Window window_ = 0;
    Atom opcode_ = 0;
    std::vector<Window> icons_;
};

Tray* tray = nullptr;

// Waits with the tray serving its docking requests on every turn.
void waitUntil(const char* what, const std::function<bool()>& condition) {
    testsupport::probe::waitUntil(what, condition, [] {
        if (tray != nullptr) tray->service();
    });
}

std::vector<unsigned long> pixels(Display* display, Window window) {
    std::vector<unsigned long> result;
    XImage* image = XGetImage(display, window, 0, 0, iconSize, iconSize, AllPlanes, ZPixmap);
    if (image == nullptr) return result;
    for (int y = 0; y < iconSize; ++y) {
        for (int x = 0; x < iconSize; ++x) result.push_back(XGetPixel(image, x, y));
    }
    XDestroyImage(image);
    return result;
}

void click(Display* display, int x, int y) {
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
}

}  // namespace

int main(int argc, char** argv) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 3;
    Tray trayStrip(display);
    tray = &trayStrip;

    QApplication app(argc, argv);
    quillora::AppState state;
    quillora::SettingsManager settings;
    quillora::SoftwareUpdater updater("", "0.1.0");
    avf::FakeAudioHardware hardware;
    hardware.setInputs({{7, "Built-in Microphone", "builtin.source", 2}});
    testsupport::FakePermissionServices permissions;
    permissions.microphone = true;
    permissions.accessibility = true;

    say("TRAY_AVAILABLE %d", QSystemTrayIcon::isSystemTrayAvailable() ? 1 : 0);
    quillora::ui::MenuBarExtra extra(state, updater, settings, hardware, permissions);
    extra.start();
    say("PRESENTATION %d", extra.presentation() == quillora::ui::MenuBarExtra::Presentation::trayPopup ? 0 : 1);

    waitUntil("icon docked", [&] { return !trayStrip.icons().empty() && extra.trayIcon().geometry().isValid(); });
    const Window icon = trayStrip.icons().front();
    waitUntil("icon painted", [&] {
        const auto drawn = pixels(display, icon);
        return !drawn.empty() && std::any_of(drawn.begin(), drawn.end(), [&](unsigned long p) { return p != drawn[0]; });
    });
    const QRect geometry = extra.trayIcon().geometry();
    say("ICON %d %d %d %d", geometry.x(), geometry.y(), geometry.width(), geometry.height());

    const auto idle = pixels(display, icon);
    state.setDictationStatus(quillora::DictationStatus::listening());
    QElapsedTimer changed;
    changed.start();
    waitUntil("icon repainted", [&] { return pixels(display, icon) != idle || changed.elapsed() > 3000; });
    say("ICON_CHANGED %d", pixels(display, icon) != idle ? 1 : 0);
    say("SYMBOL_LISTENING %d", extra.iconSymbolName() == "mic.fill" ? 1 : 0);

    click(display, geometry.center().x(), geometry.center().y());
    waitUntil("panel open", [&] { return extra.panel().isVisible(); });
    say("PANEL_OPEN 1");
    const QRect panel = extra.panel().frameGeometry();
    say("PANEL %d %d %d %d", panel.x(), panel.y(), panel.width(), panel.height());

    click(display, 20, 400);
    waitUntil("panel closed", [&] { return !extra.panel().isVisible(); });
    say("PANEL_CLOSED 1");
    say("DONE");
    tray = nullptr;
    XCloseDisplay(display);
    return 0;
}
