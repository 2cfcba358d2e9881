#include "Quillora/App/QuilloraApp.hpp"

#include <QCoreApplication>

#include "Quillora/App/SettingsManager.hpp"
#include "Quillora/Core/Audio/VolumeRestoreOnExit.hpp"

namespace quillora {

QuilloraApp::QuilloraApp(Services services, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      appDelegate_(services_.appDelegate ? std::move(services_.appDelegate) : std::make_unique<AppDelegate>()) {
    // The language chosen in the settings labels every transcription from the start.
    SettingsManager& settings = services_.settings;
    appState_.setCurrentLanguage(settings.defaultLanguage());
    connect(&settings, &SettingsManager::defaultLanguageChanged, this,
            [this, &settings] { appState_.setCurrentLanguage(settings.defaultLanguage()); });
    if (auto* application = QCoreApplication::instance()) {
        connect(application, &QCoreApplication::aboutToQuit, this,
                [this] { appDelegate_->applicationWillTerminate(); });
    }
}

QuilloraApp::~QuilloraApp() {
    volumeRestore_.reset();
}

SoftwareUpdater& QuilloraApp::updater() {
    if (!updater_) updater_ = services_.makeUpdater ? services_.makeUpdater() : std::make_unique<SoftwareUpdater>();
    return *updater_;
}

void QuilloraApp::setupController() {
    if (controller_) return;
    if (services_.handAppStateToSettingsWindow) services_.handAppStateToSettingsWindow(appState_);
    controller_ = services_.makeController(appState_);
    controller_->start();
    if (services_.handleTerminationSignals) {
        volumeRestore_ = std::make_unique<VolumeRestoreOnExit>(controller_->volumeManager());
    }
    // Returns at once: the engine loads (and on first run downloads its models) while the
    // menu and the hotkey are already live.
    controller_->loadEngine();
}

}  // namespace quillora
