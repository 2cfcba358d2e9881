#pragma once
// The "Hotkeys" tab: the current hotkey with its recorder, the presets, the dictation mode
// and the double-tap speed, drawn from HotkeySettingsViewModel.

#include <QWidget>
#include <vector>

#include "Quillora/UI/Settings/HotkeySettingsViewModel.hpp"

class QButtonGroup;
class QLabel;
class QPushButton;
class QRadioButton;
class QSlider;

namespace quillora {

class AppState;
class HotkeyRecorder;
class SettingsManager;

class HotkeySettingsView : public QWidget {
    Q_OBJECT

public:
    /// `appState`, when given, says whether the hotkey works; the pane marks one that cannot.
    explicit HotkeySettingsView(SettingsManager& settings, const AppState* appState = nullptr,
                                QWidget* parent = nullptr);
    ~HotkeySettingsView() override;

    HotkeySettingsViewModel& model() { return model_; }

signals:
    /// A recording started (true) or ended (false): while it runs every key of the
    /// application goes to the recorder.
    void recordingChanged(bool recording);

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void render();

    HotkeySettingsViewModel model_;
    HotkeyRecorder* recorder_;
    QLabel* currentHotkey_;
    QLabel* hint_;
    QLabel* problem_;
    QLabel* caption_;
    QPushButton* recordButton_;
    QPushButton* resetButton_;
    std::vector<QPushButton*> presetButtons_;
    std::vector<QRadioButton*> modeButtons_;
    QSlider* intervalSlider_;
    QLabel* intervalText_;
};

}  // namespace quillora
