// Shows the dictation overlay on a real X server while another window has the keyboard
// focus, and reports what the X server sees, one "KEY value" line each:
//   SCREEN w h             the screen's size
//   POINTER x y            where the pointer was when the overlay was shown
//   OVERLAY x y w h        the overlay window's place on the screen
//   OVERRIDE_REDIRECT 0|1  whether the window manager is bypassed
//   FOCUS_KEPT 0|1         whether the text field's window still has the X input focus
//   HIDDEN 0|1             whether hide() removed the window from the screen
// then "DONE". Exits with 2 when a step does not happen within ten seconds.

#include <QApplication>
#include <QCursor>
#include <QLineEdit>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include <X11/Xlib.h>

#include <chrono>

#include "Quillora/App/AppState.hpp"
#include "Quillora/UI/Overlay/DictationOverlayPanel.hpp"
#include "Quillora/UI/Overlay/DictationOverlayWindow.hpp"
#include "Tests/Support/Qt/ProbeSteps.hpp"

namespace {

using testsupport::probe::say;
using testsupport::probe::waitUntil;

Window focusedWindow(Display* display) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    return focus;
}

bool isViewable(Display* display, Window window) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) == 0) return false;
    return attributes.map_state == IsViewable;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 3;

    QWidget window;
    window.setWindowTitle("text field");
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit("hello ");
    layout->addWidget(field);
    window.move(10, 10);
    window.show();
    window.activateWindow();
    field->setFocus();
    const Window fieldWindow = static_cast<Window>(window.winId());
    waitUntil("focus", [&] {
        return window.isActiveWindow() && QApplication::focusWidget() == field &&
               focusedWindow(display) == fieldWindow;
    });

    const QRect screen = QApplication::primaryScreen()->geometry();
    say("SCREEN %d %d", screen.width(), screen.height());
    const QPoint pointer(screen.right() - 10, screen.bottom() - 10);
    QCursor::setPos(pointer);
    waitUntil("pointer", [&] { return QCursor::pos() == pointer; });
    say("POINTER %d %d", pointer.x(), pointer.y());

    quillora::AppState state;
    state.setDictationStatus(quillora::DictationStatus::listening());
    quillora::ui::DictationOverlayWindow overlay(state);
    overlay.show();
    const Window overlayWindow = static_cast<Window>(overlay.window()->winId());
    waitUntil("overlay mapped", [&] { return isViewable(display, overlayWindow); });
    // Give a focus change, if the overlay caused one, the chance to arrive.
    XSync(display, False);
    QCoreApplication::processEvents();

    XWindowAttributes attributes;
    XGetWindowAttributes(display, overlayWindow, &attributes);
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(display, overlayWindow, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    say("OVERLAY %d %d %d %d", x, y, attributes.width, attributes.height);
    say("OVERRIDE_REDIRECT %d", attributes.override_redirect ? 1 : 0);
    // The private server runs no compositing manager: the window takes the card's shape.
    say("SHAPED %d %d", overlay.window()->isShapedToCard() ? 1 : 0, overlay.window()->mask().isEmpty() ? 0 : 1);
    say("FOCUS_KEPT %d", focusedWindow(display) == fieldWindow && QApplication::focusWidget() == field ? 1 : 0);

    overlay.hide();
    // Qt sends the unmap on its own connection when it gets round to it: give it a few
    // seconds before deciding the window stayed on the screen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool unmapped = false;
    while (!(unmapped = !isViewable(display, overlayWindow)) && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        XSync(display, False);
    }
    say("HIDDEN %d", overlay.window() == nullptr && unmapped ? 1 : 0);
    say("DONE");
    XCloseDisplay(display);
    return 0;
}
