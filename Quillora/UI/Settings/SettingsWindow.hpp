#pragma once
// The settings window: a fixed 600 × 500 window titled "Quillora Settings" that stays
// above other windows and holds the six panes as tabs, each built fresh with the window.

#include <QWidget>
#include <vector>

class QTabWidget;

namespace quillora {

class AppState;
class HotkeySettingsView;
class SettingsManager;

class SettingsWindow : public QWidget {
    Q_OBJECT

public:
    struct Tab {
        const char* title;
        const char* symbol;
    };

    static constexpr const char* windowTitleText = "Quillora Settings";
    static constexpr int contentWidth = 600;
    static constexpr int contentHeight = 500;

    /// The tabs in order: General, Hotkeys, Models, Processing, Dictionary, Privacy.
    static const std::vector<Tab>& tabs();

    /// The Models pane follows `appState`; the other panes edit `settings` and its database.
    SettingsWindow(AppState& appState, SettingsManager& settings, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    QTabWidget* tabWidget() const { return tabs_; }

signals:
    /// The hotkey pane's recorder started (true) or stopped (false) taking every key.
    void hotkeyRecordingChanged(bool recording);

protected:
    /// Escape and Ctrl+W close the window (a key a pane has taken, such as the hotkey
    /// recorder's, never reaches here).
    void keyPressEvent(QKeyEvent* event) override;
    /// A hotkey recording ends when the window stops being the active one: the recorder sees
    /// only this window's keys, and the hotkey stays switched off while it records.
    void changeEvent(QEvent* event) override;

private:
    QTabWidget* tabs_;
    HotkeySettingsView* hotkeys_;
};

}  // namespace quillora
