#pragma once
// The application as a whole: its state, its launch and termination handlers, the
// dictation controller (created the first time the menu content comes up) and the software
// updater (created on first access). The entry (main.cpp) builds the desktop around it: the
// tray icon and its menu window, the overlay and the settings window.

#include <QObject>

#include <functional>
#include <memory>
#include <string>

#include "Quillora/App/AppDelegate.hpp"
#include "Quillora/App/AppState.hpp"
#include "Quillora/App/DictationController.hpp"
#include "Quillora/App/SoftwareUpdater.hpp"

namespace quillora {

class SettingsManager;
class VolumeRestoreOnExit;

class QuilloraApp : public QObject {
    Q_OBJECT

public:
    /// The services the application is given (the settings, the launch and termination
    /// handlers) and the makers of those it creates itself (the controller, the updater).
    struct Services {
        SettingsManager& settings;
        /// The controller setupController() creates for the state.
        std::function<std::unique_ptr<DictationController>(AppState&)> makeController;
        /// Hands the state to the settings-window controller (once, before the controller exists).
        std::function<void(AppState&)> handAppStateToSettingsWindow;
        /// The updater made on first access; empty: the build's own updater.
        std::function<std::unique_ptr<SoftwareUpdater>()> makeUpdater;
        /// The launch and termination handlers; empty: the desktop's own.
        std::unique_ptr<AppDelegate> appDelegate;
        /// Put a lowered volume back when the process is ended by a signal, turning
        /// SIGTERM, SIGINT and SIGHUP into a normal quit (one application per process).
        bool handleTerminationSignals = true;
    };

    /// Creates the delegate and the state, whose language starts as the settings' default
    /// language and follows it. Termination (the event loop's aboutToQuit) runs the
    /// delegate's termination handler.
    explicit QuilloraApp(Services services, QObject* parent = nullptr);
    ~QuilloraApp() override;

    AppDelegate& appDelegate() { return *appDelegate_; }
    AppState& appState() { return appState_; }
    /// The controller, once setupController() has made it.
    DictationController* controller() { return controller_.get(); }
    /// The updater, made on the first call.
    SoftwareUpdater& updater();

    /// What the menu content runs each time it comes up: the first time it hands the state
    /// to the settings window, creates and starts the controller and starts loading the
    /// engine in the background; later calls do nothing.
    void setupController();

    /// The tray's title.
    static constexpr const char* title = "Quillora";

private:
    Services services_;
    std::unique_ptr<AppDelegate> appDelegate_;
    AppState appState_;
    std::unique_ptr<DictationController> controller_;
    std::unique_ptr<SoftwareUpdater> updater_;
    // After the controller: it watches the controller's volume manager and goes first.
    std::unique_ptr<VolumeRestoreOnExit> volumeRestore_;
};

}  // namespace quillora
