#pragma once
// The application's presence in the desktop's panel: a tray icon whose symbol follows the
// dictation status and which opens the menu-bar window as a popup next to it; a click
// outside the popup closes it. Where no tray host runs, the same window opens as an
// ordinary window instead, so the settings and Quit stay within reach.
//
// The application creates one after its state, updater and settings, connects
// openSettingsRequested to its settings window, and calls start().

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <string>

#include "Quillora/App/AppState.hpp"
#include "Quillora/App/SettingsManager.hpp"
#include "Quillora/App/SoftwareUpdater.hpp"
#include "Quillora/UI/MenuBar/MenuBarView.hpp"
#include "Quillora/UI/PermissionServices.hpp"

class QMenu;
class QSystemTrayIcon;

namespace quillora::ui {

class MenuBarExtra : public QObject {
    Q_OBJECT

public:
    enum class Presentation {
        trayPopup,  // tray icon; the window pops up under it
        window,     // no tray: the window is an ordinary, closable window
    };

    static constexpr const char* title = "Quillora";

    /// Everything given must outlive this object.
    MenuBarExtra(AppState& appState, SoftwareUpdater& updater, SettingsManager& settings,
                 avf::AudioHardware& audioHardware, PermissionServices& permissions, QObject* parent = nullptr);
    ~MenuBarExtra() override;

    /// Shows the tray icon, or, without a tray host, logs that and opens the window.
    void start();
    /// Starts with a given presentation (the tray one needs a running tray host to be seen).
    void start(Presentation presentation);
    Presentation presentation() const { return presentation_; }

    /// The symbol the tray icon shows now.
    const std::string& iconSymbolName() const { return iconSymbolName_; }
    QSystemTrayIcon& trayIcon() { return *trayIcon_; }
    MenuBarView& view() { return *view_; }
    /// The window holding the view.
    QWidget& panel() { return *panel_; }

    /// Shows the window (un-minimised, raised and active when it is already open).
    void openPanel();
    void closePanel();
    void togglePanel();

signals:
    /// The user chose Settings in the window.
    void openSettingsRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateIcon();
    /// The tooltip in the form the protocol serving the icon shows as written.
    QString toolTipAsShown() const;
    /// Moves the open window back inside its screen's free area when it reaches past it
    /// (its content grew, or the window manager's frame made it taller).
    void keepOnScreen();
    void showUpdateResult(const QString& message);

    AppState& appState_;
    Presentation presentation_ = Presentation::trayPopup;
    std::unique_ptr<QWidget> panel_;
    MenuBarView* view_ = nullptr;
    std::unique_ptr<QSystemTrayIcon> trayIcon_;
    std::unique_ptr<QMenu> trayMenu_;
    std::string iconSymbolName_;
    QString toolTip_;                   // as it reads, plain text
    bool toolkitShowsToolTip_ = false;  // the X11 tray: Qt shows the tooltip itself
    QElapsedTimer sinceClosed_;  // a click on the icon that closed the popup must not reopen it
};

}  // namespace quillora::ui
