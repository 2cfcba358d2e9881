#pragma once
// What the hotkey pane shows and does, apart from its widgets: the current hotkey, the
// recorder's state and the keys it records, the presets, the dictation mode and the
// double-tap speed. Every change goes straight to the settings; each one that the running
// hotkey monitor must pick up (a new hotkey, mode or interval) is announced through
// NotificationCenter::hotkeyConfigDidChange. Main thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Desktop/EventTap.hpp"
#include "Quillora/App/AppState.hpp"
#include "Quillora/App/SettingsManager.hpp"

namespace quillora {

struct HotkeyPreset {
    std::string title;
    HotkeyConfig config;  // modifiers 0, no mouse button
};

class HotkeySettingsViewModel {
public:
    /// Whether a key event seen by the recorder goes on to the application or is swallowed.
    enum class EventDisposition { pass, consume };

    static constexpr const char* hotkeySectionTitle = "Dictation Hotkey";
    static constexpr const char* currentLabel = "Current:";
    static constexpr const char* recordTitle = "Record New Hotkey";
    static constexpr const char* cancelTitle = "Cancel";
    /// "Reset to " and the default hotkey's name: "Reset to Fn", or "Reset to Right Ctrl" on a
    /// keyboard whose Fn key sends nothing.
    std::string resetTitle() const;
    static constexpr const char* pressKeyHint = "Press a key...";
    static constexpr const char* unusableKeyHint = "That key can't be a hotkey. Press another key...";
    /// The caption under the hotkey: for a key the hotkey keeps from the other programs...
    static constexpr const char* hotkeyCaption =
        "Hold the hotkey to dictate, release to stop. The key event is consumed and won't reach other apps.";
    /// ...and for a modifier key (or Fn), which the desktop still hands to the focused program.
    static constexpr const char* sharedKeyCaption =
        "Hold the hotkey to dictate, release to stop. Other apps still see this key, and holding it while "
        "typing another key types instead of dictating.";
    static constexpr const char* presetsSectionTitle = "Presets";
    static constexpr const char* modeSectionTitle = "Mode";
    static constexpr const char* modePickerLabel = "Dictation Mode:";
    static constexpr const char* intervalLabel = "Double-tap Speed:";

    // The double-tap slider: the intervals the settings load (0.2 s to 0.5 s) in steps of
    // 0.05 s, as positions 0 to 6.
    static constexpr double minimumInterval = SettingsManager::minimumDoubleTapInterval;
    static constexpr double maximumInterval = SettingsManager::maximumDoubleTapInterval;
    static constexpr double intervalStep = 0.05;
    static constexpr int lastSliderPosition = 6;

    // Key codes of the stored numbering that the recorder treats specially.
    static constexpr std::uint16_t escapeKeyCode = 53;
    static constexpr std::uint16_t capsLockKeyCode = desktop::capsLockKeyCode;
    static constexpr std::uint16_t fnModifierKeyCode = desktop::fnModifierKeyCode;
    /// The modifier bits kept from a key press: command, shift, control and option.
    static constexpr std::uint64_t keptModifierMask = 0x100000 | 0x20000 | 0x40000 | 0x80000;

    /// `appState`, when given, tells whether the hotkey works (see hotkeyProblem()).
    explicit HotkeySettingsViewModel(SettingsManager& settings, const AppState* appState = nullptr);
    ~HotkeySettingsViewModel();
    HotkeySettingsViewModel(const HotkeySettingsViewModel&) = delete;
    HotkeySettingsViewModel& operator=(const HotkeySettingsViewModel&) = delete;

    /// Called after the recorder's state or hint changed (the settings signal their own changes).
    void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }
    /// Called with true when a recording starts and false when it ends: the widget installs
    /// its key filter for exactly that span.
    void setRecordingObserver(std::function<void(bool)> observer) { recordingObserver_ = std::move(observer); }

    // The current hotkey.
    std::string currentDisplayName() const;
    /// hotkeyCaption for a hotkey whose key events are kept from the other programs,
    /// sharedKeyCaption for one they still see.
    std::string caption() const;
    /// Why the current hotkey cannot work (its name and what to do); empty while it works.
    std::optional<std::string> hotkeyProblem() const;
    /// Stores `config`'s key and modifiers with the current double-tap interval and announces it.
    void applyConfig(const HotkeyConfig& config);
    /// Stores the default hotkey for this keyboard (the settings' defaultHotkeyConfig).
    void resetToDefault();

    // Presets, in order: "Fn", "Right Alt", "Right Super", "F18".
    static const std::vector<HotkeyPreset>& presets();
    /// A preset is selected when its stored text (key code and modifiers) is the current hotkey's.
    bool isPresetSelected(std::size_t index) const;
    void choosePreset(std::size_t index);

    // The recorder.
    bool isRecording() const { return isRecording_; }
    std::string recorderButtonTitle() const { return isRecording_ ? cancelTitle : recordTitle; }
    /// The hint beside the current hotkey; nothing while idle.
    std::optional<std::string> recordingHint() const;
    /// "Record New Hotkey" starts a recording; "Cancel" ends it without storing anything.
    void pressRecorderButton();
    void endRecording();
    /// The pane went out of sight (another tab, the window closed): a recording ends, so
    /// keys typed elsewhere never rebind the hotkey.
    void paneHidden();

    // Key events while recording, in the stored numbering. Outside a recording every event passes.
    /// A modifier key (54 to 63) went down. It is recorded when it comes up again with no
    /// other key pressed meanwhile, so that a modifier can also start a combination.
    /// Caps Lock is never recorded and passes on.
    EventDisposition modifierKeyPressed(std::uint16_t keyCode);
    EventDisposition modifierKeyReleased(std::uint16_t keyCode);
    /// Any other key went down with `modifierFlags` held: plain Escape ends the recording
    /// without a change; anything else is stored with the kept modifier bits.
    EventDisposition keyPressed(std::uint16_t keyCode, std::uint64_t modifierFlags);
    /// A key that has no stored key code: the recording goes on and the hint says so.
    EventDisposition unusableKeyPressed();
    /// Another key event (a release, a repeat) during a recording is swallowed.
    EventDisposition otherKeyEvent() const;

    // The dictation mode: options in order with their titles.
    static const std::vector<std::pair<DictationMode, std::string>>& modeOptions();
    DictationMode dictationMode() const { return settings_.dictationMode(); }
    /// Stores the mode and, when it changed, announces it so the running monitor switches too.
    void chooseDictationMode(DictationMode mode);

    // The double-tap speed.
    double doubleTapInterval() const { return settings_.doubleTapInterval(); }
    /// "%.2f s" of the current interval ("0.30 s").
    std::string intervalText() const;
    /// The slider position nearest to the current interval, within 0 to 6.
    int intervalSliderPosition() const;
    static double intervalAtSliderPosition(int position);
    /// Stores the interval of that position and, when it changed, gives the current hotkey
    /// the new interval and announces it.
    void setIntervalSliderPosition(int position);

private:
    void startRecording();
    void changed() const;

    SettingsManager& settings_;
    const AppState* appState_;
    bool isRecording_ = false;
    bool keyWasUnusable_ = false;
    std::optional<std::uint16_t> pendingModifier_;
    std::function<void()> onChange_;
    std::function<void(bool)> recordingObserver_;
};

}  // namespace quillora
