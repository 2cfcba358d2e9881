/*
 * Controls the life of the overlay panel: show() builds one for the pointer's current position and
 * hide() destroys it. The owning pointer doubles as the shown flag, so repeated calls to either
 * have no effect.
 */
#include "Quillora/UI/Overlay/DictationOverlayWindow.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include "Quillora/UI/Overlay/DictationOverlayPanel.hpp"

namespace quillora::ui {

namespace {

Point desktopPointer() {
    const QPoint position = QCursor::pos();
    return {position.x(), position.y()};
}

// The visible area (without panels and docks) of the screen under the pointer; the primary
// screen's when the pointer is on none.
Rect screenAreaAt(Point pointer) {
    QScreen* screen = QGuiApplication::screenAt(QPoint(pointer.x, pointer.y));
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    // With no screen at all, an area of 1048576 each way from the pointer stands in, so placing
    // still has a non-empty rectangle.
    if (screen == nullptr) return {pointer.x, pointer.y, 1 << 20, 1 << 20};
    const QRect area = screen->availableGeometry();
    return {area.x(), area.y(), area.width(), area.height()};
}

}  // namespace

DictationOverlayWindow::DictationOverlayWindow(AppState& appState, PointerLocation pointerLocation)
    : appState_(appState), pointerLocation_(pointerLocation ? std::move(pointerLocation) : desktopPointer) {}

DictationOverlayWindow::~DictationOverlayWindow() { hide(); }

void DictationOverlayWindow::show() {
    if (window_) return;
    auto panel = std::make_unique<DictationOverlayPanel>(appState_);
    const Point pointer = pointerLocation_();
    // Placed before it is shown, so the panel does not appear elsewhere first and then jump.
    panel->place(pointer, screenAreaAt(pointer));
    panel->show();
    panel->raise();
    window_ = std::move(panel);
}

void DictationOverlayWindow::hide() {
    if (!window_) return;
    window_->close();
    window_.reset();
}

}  // namespace quillora::ui
