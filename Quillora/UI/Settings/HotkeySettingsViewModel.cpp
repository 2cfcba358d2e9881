/*
 * Turns the pane's actions and the recorder's key events into settings changes. Each hotkey
 * change, whether recorded, preset, reset or a new interval, passes through applyConfig(), which
 * stores it and then announces it to the running monitor. A recording is a small state machine:
 * startRecording() opens it, the key methods either store a key or wait for another, and
 * endRecording() closes it, with the observer and the change callback told at both ends. Outside a
 * recording the key methods let events pass and change nothing.
 */
#include "Quillora/UI/Settings/HotkeySettingsViewModel.hpp"

#include <algorithm>
#include <cmath>

#include "Quillora/App/NotificationCenter.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"

namespace quillora {
namespace {

void announceHotkeyChange() { emit NotificationCenter::shared().hotkeyConfigDidChange(); }

// The interval set here is a placeholder as far as storing goes, since applyConfig() puts the
// user's own in its place.
HotkeyConfig keyOnly(std::uint16_t keyCode, std::uint64_t modifiers = 0) {
    HotkeyConfig config;
    config.keyCode = keyCode;
    config.modifiers = modifiers;
    config.doubleTapInterval = HotkeyConfig::defaultDoubleTapInterval;
    return config;
}

}  // namespace

// Settings and app state are kept by reference and pointer, so both must outlive the model.
HotkeySettingsViewModel::HotkeySettingsViewModel(SettingsManager& settings, const AppState* appState)
    : settings_(settings), appState_(appState) {}

HotkeySettingsViewModel::~HotkeySettingsViewModel() {
    // The widget's key filter must not outlive the recording it serves.
    if (isRecording_ && recordingObserver_) recordingObserver_(false);
}

std::string HotkeySettingsViewModel::currentDisplayName() const { return settings_.hotkeyConfig().displayName(); }

std::string HotkeySettingsViewModel::caption() const {
    return desktop::tapWithholdsKey(settings_.hotkeyConfig().keyCode) ? hotkeyCaption : sharedKeyCaption;
}

// Without an app state nothing is known about the hotkey, which reads the same as no problem.
std::optional<std::string> HotkeySettingsViewModel::hotkeyProblem() const {
    return appState_ ? appState_->hotkeyProblem() : std::nullopt;
}

// Picking F18 at a speed of 0.35 s stores F18 with 0.35, not the preset's default interval. The
// fields are gathered in a local object first, so `config` may be the settings' own hotkey.
void HotkeySettingsViewModel::applyConfig(const HotkeyConfig& config) {
    HotkeyConfig stored;
    stored.keyCode = config.keyCode;
    stored.modifiers = config.modifiers;
    stored.mouseButton = config.mouseButton;
    stored.doubleTapInterval = settings_.doubleTapInterval();
    settings_.setHotkeyConfig(stored);
    // Announced after storing, because listeners that reload on it would otherwise read the old
    // hotkey.
    announceHotkeyChange();
}

std::string HotkeySettingsViewModel::resetTitle() const {
    return "Reset to " + settings_.defaultHotkeyConfig().displayName();
}

void HotkeySettingsViewModel::resetToDefault() {
    const HotkeyConfig& defaultHotkey = settings_.defaultHotkeyConfig();
    applyConfig(keyOnly(defaultHotkey.keyCode, defaultHotkey.modifiers));
}

// Built on first use and kept for the life of the program, so references to it stay valid.
const std::vector<HotkeyPreset>& HotkeySettingsViewModel::presets() {
    static const std::vector<HotkeyPreset> list = [] {
        std::vector<HotkeyPreset> presets;
        // Fn, Right Alt, Right Super and F18, titled as the hotkey shows them.
        for (std::uint16_t keyCode : {HotkeyConfig::fnKeyCode, std::uint16_t{61}, std::uint16_t{54}, std::uint16_t{79}}) {
            presets.push_back({keyOnly(keyCode).displayName(), keyOnly(keyCode)});
        }
        return presets;
    }();
    return list;
}

// Modifiers count too: F18 recorded with Shift does not select the F18 preset.
bool HotkeySettingsViewModel::isPresetSelected(std::size_t index) const {
    if (index >= presets().size()) return false;
    return presets()[index].config.serialized() == settings_.hotkeyConfig().serialized();
}

void HotkeySettingsViewModel::choosePreset(std::size_t index) {
    if (index < presets().size()) applyConfig(presets()[index].config);
}

std::optional<std::string> HotkeySettingsViewModel::recordingHint() const {
    if (!isRecording_) return std::nullopt;
    return keyWasUnusable_ ? unusableKeyHint : pressKeyHint;
}

void HotkeySettingsViewModel::pressRecorderButton() {
    if (isRecording_) {
        endRecording();
    } else {
        startRecording();
    }
}

// State is reset before anyone is told, so a modifier left over from an earlier recording cannot
// be stored in this one. The observer comes before the redraw, so the key filter is told first.
void HotkeySettingsViewModel::startRecording() {
    isRecording_ = true;
    keyWasUnusable_ = false;
    pendingModifier_.reset();
    if (recordingObserver_) recordingObserver_(true);
    changed();
}

void HotkeySettingsViewModel::endRecording() {
    // Makes repeated calls harmless: hiding the pane, the Cancel button and the destructor may all
    // end a recording that is already over.
    if (!isRecording_) return;
    isRecording_ = false;
    keyWasUnusable_ = false;
    pendingModifier_.reset();
    if (recordingObserver_) recordingObserver_(false);
    changed();
}

void HotkeySettingsViewModel::paneHidden() { endRecording(); }

HotkeySettingsViewModel::EventDisposition HotkeySettingsViewModel::modifierKeyPressed(std::uint16_t keyCode) {
    if (!isRecording_) return EventDisposition::pass;
    // Caps Lock is a lock, not a hotkey: it reaches the application and the recording goes on.
    if (keyCode == capsLockKeyCode || !desktop::isModifierKey(keyCode)) return EventDisposition::pass;
    // The last modifier pressed wins. With Right Super (54) down and then Right Alt (61),
    // releasing 54 records nothing, while releasing 61 stores Right Alt.
    pendingModifier_ = keyCode;
    return EventDisposition::consume;
}

HotkeySettingsViewModel::EventDisposition HotkeySettingsViewModel::modifierKeyReleased(std::uint16_t keyCode) {
    if (!isRecording_) return EventDisposition::pass;
    if (keyCode == capsLockKeyCode || !desktop::isModifierKey(keyCode)) return EventDisposition::pass;
    if (pendingModifier_ == keyCode) {
        // The Fn key on its own is the Fn hotkey, which the hotkey monitor knows as 0xFFFF.
        std::uint16_t stored = keyCode == fnModifierKeyCode ? HotkeyConfig::fnKeyCode : keyCode;
        // Stored before the recording ends, so the redraw from endRecording() already shows the
        // new hotkey.
        applyConfig(keyOnly(stored));
        endRecording();
    }
    return EventDisposition::consume;
}

HotkeySettingsViewModel::EventDisposition HotkeySettingsViewModel::keyPressed(std::uint16_t keyCode,
                                                                              std::uint64_t modifierFlags) {
    if (!isRecording_) return EventDisposition::pass;
    if (desktop::isModifierKey(keyCode)) return modifierKeyPressed(keyCode);
    // Bits outside the mask are dropped before the Escape test: flags 0x130000 become 0x120000,
    // command and shift. Escape with none of the four kept modifiers cancels, while Shift+Escape
    // is recorded as a hotkey.
    std::uint64_t kept = modifierFlags & keptModifierMask;
    if (keyCode == escapeKeyCode && kept == 0) {
        endRecording();
        return EventDisposition::consume;
    }
    applyConfig(keyOnly(keyCode, kept));
    endRecording();
    return EventDisposition::consume;
}

HotkeySettingsViewModel::EventDisposition HotkeySettingsViewModel::unusableKeyPressed() {
    if (!isRecording_) return EventDisposition::pass;
    // The held modifier was meant for a combination with this key, so its release must not record
    // it alone.
    pendingModifier_.reset();
    // The hint stays until the recording ends, so further unusable keys need no redraw.
    if (!keyWasUnusable_) {
        keyWasUnusable_ = true;
        changed();
    }
    return EventDisposition::consume;
}

HotkeySettingsViewModel::EventDisposition HotkeySettingsViewModel::otherKeyEvent() const {
    return isRecording_ ? EventDisposition::consume : EventDisposition::pass;
}

const std::vector<std::pair<DictationMode, std::string>>& HotkeySettingsViewModel::modeOptions() {
    // The view pairs its radios with these entries by index, so both follow this order.
    static const std::vector<std::pair<DictationMode, std::string>> options = {
        {DictationMode::pushToTalk, "Push-to-Talk (hold to dictate)"},
        {DictationMode::toggleMode, "Toggle (double-tap to start/stop)"},
    };
    return options;
}

void HotkeySettingsViewModel::chooseDictationMode(DictationMode mode) {
    // Compared before storing; afterwards the two would match and the monitor would not be told.
    bool differs = mode != settings_.dictationMode();
    settings_.setDictationMode(mode);
    // The running monitor reloads hotkey and mode on this announcement; without it the
    // hotkey would keep working in the old mode.
    if (differs) announceHotkeyChange();
}

std::string HotkeySettingsViewModel::intervalText() const {
    return sonvale::formatString("%.2f", settings_.doubleTapInterval()) + " s";
}

int HotkeySettingsViewModel::intervalSliderPosition() const {
    // For 0.35 s this is (0.35 - 0.2) / 0.05, about 3, and rounding absorbs the floating-point
    // error. A value that is not finite gives 0, as it cannot be rounded to an integer; one beyond
    // the range is clamped to an end.
    double steps = (settings_.doubleTapInterval() - minimumInterval) / intervalStep;
    if (!std::isfinite(steps)) return 0;
    return static_cast<int>(std::clamp(std::lround(steps), 0L, static_cast<long>(lastSliderPosition)));
}

double HotkeySettingsViewModel::intervalAtSliderPosition(int position) {
    // Position 3 gives 0.35 s; a position of 9 counts as 6 and gives 0.5 s.
    position = std::clamp(position, 0, lastSliderPosition);
    // Rounded to hundredths so that a position stores "0.35", not "0.35000000000000003".
    return std::round((minimumInterval + intervalStep * position) * 100.0) / 100.0;
}

void HotkeySettingsViewModel::setIntervalSliderPosition(int position) {
    double interval = intervalAtSliderPosition(position);
    if (interval == settings_.doubleTapInterval()) return;
    // Must come before applyConfig(), which reads the interval from the settings and ignores the
    // one in the hotkey it is handed.
    settings_.setDoubleTapInterval(interval);
    // The monitor takes its interval from the hotkey configuration: store the current hotkey
    // again with the new interval and announce it.
    applyConfig(settings_.hotkeyConfig());
}

void HotkeySettingsViewModel::changed() const {
    // The callback may be unset, as the view clears it on teardown, and calling an empty
    // std::function throws.
    if (onChange_) onChange_();
}

}  // namespace quillora
