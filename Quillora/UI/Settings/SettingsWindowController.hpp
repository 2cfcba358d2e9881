#pragma once
// The owner of the settings window: it makes the window when the settings are asked for,
// brings it forward when it is already open, and gives it the application state that the
// application core hands over at start-up. Main thread only.

#include <QObject>
#include <QPointer>

namespace quillora {

class AppState;
class SettingsManager;
class SettingsWindow;

class SettingsWindowController : public QObject {
    Q_OBJECT

public:
    /// The process's controller, made empty on first use.
    static SettingsWindowController& shared();

    /// Panes edit `settings`; nothing means SettingsManager::shared(), taken when a window is made.
    explicit SettingsWindowController(SettingsManager* settings = nullptr, QObject* parent = nullptr);
    ~SettingsWindowController() override;

    /// Stores the application state for the windows to come. Until it is given,
    /// showSettings() shows nothing.
    void configure(AppState& appState);

    /// Brings the open window to the front; otherwise makes a new window (fresh panes, the
    /// General tab) centred on the screen, replacing a closed one, and shows it in front.
    void showSettings();

    /// The last window made, if it still exists (closed windows are kept until replaced).
    SettingsWindow* window() const;

signals:
    /// The hotkey recorder of the window started (true) or stopped (false) taking every key
    /// of the application; the hotkey monitor may pause meanwhile.
    void hotkeyRecordingChanged(bool recording);

private:
    SettingsManager* settings_;
    QPointer<AppState> appState_;
    QPointer<SettingsWindow> window_;
    QMetaObject::Connection appStateDestroyed_;
};

}  // namespace quillora
