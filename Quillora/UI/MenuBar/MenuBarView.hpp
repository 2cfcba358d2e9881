#pragma once
// The window under the tray icon: header with the configured hotkey, the current error,
// the permission notice when a permission is missing, model and language, the microphone
// choice, the words dictated since launch, and the actions About, Check for Updates,
// Settings and Quit. It follows the application state, the device list, the updater and
// the hotkey setting as they change.
//
// It owns its device list (an AudioDeviceManager over the given hardware, starting from the
// stored microphone choice and storing each new one in the settings) and reads it again
// each time it is shown. Opening the settings and closing the panel are the host's business:
// the view asks for them by signal.

#include <QWidget>
#include <memory>

#include "Quillora/App/AppState.hpp"
#include "Quillora/App/SettingsManager.hpp"
#include "Quillora/App/SoftwareUpdater.hpp"
#include "Quillora/Core/Audio/AudioDeviceManager.hpp"
#include "Quillora/UI/MenuBar/MenuBarModel.hpp"
#include "Quillora/UI/PermissionServices.hpp"

class QLabel;
class QVBoxLayout;

namespace quillora::ui {

class ElidedTextLabel;
class MenuActionButton;
class PermissionAlertView;

class MenuBarView : public QWidget {
    Q_OBJECT

public:
    /// Everything given must outlive the view.
    MenuBarView(AppState& appState, SoftwareUpdater& updater, SettingsManager& settings,
                avf::AudioHardware& audioHardware, PermissionServices& permissions, QWidget* parent = nullptr);
    ~MenuBarView() override;

    AudioDeviceManager& audioDeviceManager() { return *audioDeviceManager_; }
    /// What the view shows now.
    const MenuBarContent& content() const { return content_; }

    /// Runs an action as its button would (a disabled action does nothing).
    void trigger(MenuAction action);
    /// Chooses a microphone as its row would.
    void selectMicrophone(const std::string& uid);

signals:
    /// The view was put on screen (every time); the application runs its set-up from here.
    void appeared();
    /// The panel holding the view should close.
    void dismissRequested();
    /// The user chose Settings; the panel has been asked to close first.
    void openSettingsRequested();
    /// The user chose Quit; the application is asked to quit right after.
    void quitRequested();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildHeader(QVBoxLayout* layout);
    void buildErrorRow(QVBoxLayout* layout);
    void buildHotkeyProblemRow(QVBoxLayout* layout);
    void buildEngineSection(QVBoxLayout* layout);
    void buildMicrophoneSection(QVBoxLayout* layout);
    void buildUsageRow(QVBoxLayout* layout);
    void buildActions(QVBoxLayout* layout);
    void checkPermissions();
    MenuBarSnapshot snapshot() const;
    /// Reads everything again and updates what changed.
    void refresh();
    void applyMicrophoneRows();

    AppState& appState_;
    SoftwareUpdater& updater_;
    SettingsManager& settings_;
    PermissionServices& permissions_;
    std::unique_ptr<AudioDeviceManager> audioDeviceManager_;
    bool microphoneAuthorized_ = false;
    bool accessibilityTrusted_ = false;
    MenuBarContent content_;

    QLabel* hotkeyBadge_ = nullptr;
    QWidget* errorRow_ = nullptr;
    ElidedTextLabel* errorText_ = nullptr;
    QWidget* hotkeyProblemRow_ = nullptr;
    QLabel* hotkeyProblemText_ = nullptr;
    QWidget* permissionNotice_ = nullptr;
    PermissionAlertView* permissionAlert_ = nullptr;
    QLabel* engineDot_ = nullptr;
    QLabel* engineProgress_ = nullptr;
    QLabel* languageText_ = nullptr;
    QVBoxLayout* microphoneRows_ = nullptr;
    QLabel* wordsText_ = nullptr;
    std::vector<MenuActionButton*> actionButtons_;
};

}  // namespace quillora::ui
