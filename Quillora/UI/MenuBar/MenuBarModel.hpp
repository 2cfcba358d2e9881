#pragma once
// What the menu-bar window shows and offers for a given state of the application: its
// header, the error row, whether the permission notice is due, the model and language, the
// microphone rows, the day's word count and the four actions. Also the tray icon's symbol
// for a dictation status and where the window opens next to the tray icon.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Quillora/App/AppState.hpp"
#include "Quillora/Core/Audio/AudioDeviceManager.hpp"
#include "Quillora/UI/ScreenGeometry.hpp"

namespace quillora::ui {

enum class MenuAction { about, checkForUpdates, settings, quit };

/// Everything the window reads, gathered at one moment.
struct MenuBarSnapshot {
    DictationStatus status = DictationStatus::idle();
    bool isEngineLoaded = false;
    std::optional<std::string> engineLoadError;               // the last load's failure, until a load succeeds
    std::optional<AppState::EngineLoadProgress> engineLoadProgress;  // while a load runs
    std::string currentLanguage = "auto";
    int wordsToday = 0;
    std::string hotkeyDisplayName;                         // the configured hotkey as the settings show it
    std::optional<std::string> hotkeyProblem;              // why the hotkey cannot work, if it cannot
    bool microphoneAuthorized = false;
    bool accessibilityTrusted = false;
    std::vector<AudioDeviceManager::AudioDevice> devices;  // in the system's order
    std::optional<AudioDeviceManager::AudioDevice> defaultDevice;
    std::string selectedDeviceUID = "auto";
    bool canCheckForUpdates = false;
};

struct MicrophoneRowContent {
    std::string label;
    std::string uid;  // "auto" for the system's default input
    bool selected = false;

    bool operator==(const MicrophoneRowContent&) const = default;
};

struct MenuActionContent {
    MenuAction action = MenuAction::about;
    std::string title;
    std::string symbolName;
    std::optional<std::string> shortcut;  // portable key sequence ("Ctrl+,"); shown as the desktop writes it
    bool enabled = true;
    bool dismissesPanel = false;          // the panel closes before the action runs

    bool operator==(const MenuActionContent&) const = default;
};

struct MenuBarContent {
    std::string headerSymbolName;
    std::string title;
    std::string hotkeyBadge;
    std::optional<std::string> errorMessage;  // the error row: the engine's load failure, else an error status
    std::optional<std::string> hotkeyProblem;  // the hotkey row, only while the hotkey cannot work
    bool showsPermissionNotice = false;
    std::string modelLabel;
    std::string modelName;
    bool engineLoaded = false;               // green dot when loaded, red otherwise
    std::optional<std::string> engineProgressText;  // under the model while it downloads or loads
    std::string languageLabel;
    std::string languageText;
    std::string microphoneLabel;
    std::vector<MicrophoneRowContent> microphoneRows;  // the automatic row first
    std::string usageSymbolName;
    std::string usageLabel;
    std::string wordsText;
    std::vector<MenuActionContent> actions;  // a divider separates the second from the third
};

struct MenuBarModel {
    static constexpr int panelWidth = 280;
    static constexpr std::string_view automaticUID = "auto";
    static constexpr std::string_view checkmarkSymbolName = "checkmark";
    static constexpr std::string_view errorSymbolName = "exclamationmark.triangle.fill";

    static MenuBarContent content(const MenuBarSnapshot& snapshot);

    /// "Auto-detect (<name>)" when the default device is listed, else "Auto-detect".
    static std::string automaticRowLabel(const std::optional<AudioDeviceManager::AudioDevice>& defaultDevice);
    /// "Auto-detect" for "auto", else the stored code itself.
    static std::string languageText(const std::string& currentLanguage);
    /// "<n> words", never singular.
    static std::string wordsText(int wordsToday);

    /// The tray icon: "mic" idle, "mic.fill" listening, "ellipsis.circle.fill" processing,
    /// "exclamationmark.triangle.fill" on an error.
    static std::string statusSymbolName(const DictationStatus& status);

    /// The tray icon's symbol and tooltip: the status's symbol, except that an idle
    /// application claims to be ready ("mic") only once the engine has loaded; before that
    /// it shows the work under way, or the warning sign when the load failed.
    struct TrayIcon {
        std::string symbolName;
        std::string toolTip;
        bool operator==(const TrayIcon&) const = default;
    };
    static TrayIcon trayIcon(const MenuBarSnapshot& snapshot);

    /// Where the window's top-left corner goes: under the anchor (the tray icon, or the
    /// pointer) when the anchor is in the upper half of the screen area, above it otherwise,
    /// left-aligned with it, and kept inside the area.
    static Point panelOrigin(const Rect& anchor, Size panel, const Rect& screenArea);
};

}  // namespace quillora::ui
