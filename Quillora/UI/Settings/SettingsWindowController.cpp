/*
 * Keeps at most one settings window, tied to one application state. showSettings() raises a
 * visible window, or builds a new one from the state that configure() stored. The window has no
 * parent, so this controller deletes it: on replacement, in its destructor, or when the state
 * goes.
 */
#include "Quillora/UI/Settings/SettingsWindowController.hpp"

#include <QGuiApplication>
#include <QScreen>

#include "Quillora/App/AppState.hpp"
#include "Quillora/App/SettingsManager.hpp"
#include "Quillora/UI/Settings/SettingsWindow.hpp"

namespace quillora {

SettingsWindowController& SettingsWindowController::shared() {
    static SettingsWindowController* controller = new SettingsWindowController();  // lives for the process
    return *controller;
}

SettingsWindowController::SettingsWindowController(SettingsManager* settings, QObject* parent)
    : QObject(parent), settings_(settings) {}

SettingsWindowController::~SettingsWindowController() { delete window_.data(); }

SettingsWindow* SettingsWindowController::window() const { return window_; }

void SettingsWindowController::configure(AppState& appState) {
    // A repeated call adds no second connection. A destroyed state reads as null here, so a new
    // one at the same address is still connected.
    if (appState_ == &appState) return;
    disconnect(appStateDestroyed_);
    appState_ = &appState;
    // The Models pane reads the state: a window must not outlive it.
    appStateDestroyed_ = connect(&appState, &QObject::destroyed, this, [this] { delete window_.data(); });
}

void SettingsWindowController::showSettings() {
    if (window_ && window_->isVisible()) {
        if (window_->isMinimized()) window_->showNormal();
        window_->raise();
        window_->activateWindow();
        return;
    }
    if (!appState_) return;

    SettingsManager& settings = settings_ ? *settings_ : SettingsManager::shared();
    // A closed window is only hidden; it goes now, with its panes.
    delete window_.data();
    auto* window = new SettingsWindow(*appState_, settings);
    connect(window, &SettingsWindow::hotkeyRecordingChanged, this, &SettingsWindowController::hotkeyRecordingChanged);
    window_ = window;

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        // Centres without the frame: an 800x600 window in a 1920x1040 area at the origin goes to
        // (959 - 400, 519 - 300) = (559, 219).
        window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
    }
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace quillora
