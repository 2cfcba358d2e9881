/*
 * Keeps the user's settings in memory and mirrors them as text rows in the application database.
 * Construction opens the database, builds the store on it and then load() fills the fields,
 * putting defaults where a row is missing or unusable. After that the getters read memory alone,
 * and nearly every setter goes through assign(), which updates the field, hands the text to
 * persist() and emits the change signal. The texts written by storedText() and those load()
 * compares against must stay in step, or a saved choice comes back as its default.
 */
#include "Quillora/App/SettingsManager.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>

#include "Quillora/App/StartupError.hpp"
#include "Quillora/Log/AppLog.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"

namespace quillora {
namespace {

const oslog::Logger& settingsLogger() {
    static const oslog::Logger instance = appLogger("SettingsManager");
    return instance;
}

// Plain range test: unlike std::isdigit it ignores the locale and accepts a negative char.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

SettingsManager& SettingsManager::shared() {
    // Never destroyed: the settings and their database live to the end of the process.
    static SettingsManager* instance = new SettingsManager();
    return *instance;
}

// Static because it runs in the constructor's initializer list, before any member exists. Standard
// exceptions leave here as a StartupError that carries the database path.
std::shared_ptr<AppDatabase> SettingsManager::openDatabase() {
    try {
        return std::make_shared<AppDatabase>();
    } catch (const std::exception& error) {
        throw StartupError::database(error, AppDatabase::filePath());
    }
}

// The database member is declared before the store, so it is open by the time the store receives
// it; load() needs both.
SettingsManager::SettingsManager(QObject* parent) : QObject(parent), database_(openDatabase()), store_(database_) {
    load();
}

std::string SettingsManager::storedText(double value) { return sonvale::shortestString(value); }

std::optional<double> SettingsManager::parseDecimal(std::string_view text) {
    // Sign, digits with an optional fraction, optional exponent: no spaces, no "nan" or
    // "inf", no hexadecimal.
    size_t pos = 0;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    // Digits on both sides of the point add to one count, so "5." and ".5" pass while "." and "-"
    // have none and fail.
    size_t mantissaStart = pos, digits = 0;
    while (pos < text.size() && isDigit(text[pos])) ++pos, ++digits;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        while (pos < text.size() && isDigit(text[pos])) ++pos, ++digits;
    }
    if (digits == 0 || pos == mantissaStart) return std::nullopt;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
        size_t exponentDigits = 0;
        while (pos < text.size() && isDigit(text[pos])) ++pos, ++exponentDigits;
        // An exponent mark needs at least one digit after it: "2e" and "2e-" are refused.
        if (exponentDigits == 0) return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;

    // std::from_chars takes a leading minus but not a plus, so the plus is cut off. Reading
    // text[0] is fine here, since a digit has been found and the text is not empty.
    std::string_view number = text[0] == '+' ? text.substr(1) : text;
    double value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Catches well-formed numbers that a double cannot hold, such as "1e999".
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

void SettingsManager::load() {
    auto text = [this](std::string_view key) { return store_.get(std::string(key)); };

    // A missing row compares unequal to any text, so this setting is off unless "true" is stored,
    // while those tested against "false" below are on unless "false" is stored.
    launchAtLogin_ = text(launchAtLoginKey) == "true";
    defaultLanguage_ = text(defaultLanguageKey).value_or("auto");
    auto interval = text(doubleTapIntervalKey);
    doubleTapInterval_ = interval ? parseDecimal(*interval).value_or(HotkeyConfig::defaultDoubleTapInterval)
                                  : HotkeyConfig::defaultDoubleTapInterval;
    // With limits of 0.2 and 0.5, a stored "0.05" loads as 0.2 and "3" as 0.5.
    doubleTapInterval_ = std::clamp(doubleTapInterval_, minimumDoubleTapInterval, maximumDoubleTapInterval);
    fillerRemovalEnabled_ = text(fillerRemovalEnabledKey) != "false";
    autoPunctuationEnabled_ = text(autoPunctuationEnabledKey) != "false";
    selfCorrectionEnabled_ = text(selfCorrectionEnabledKey) != "false";
    selectedMicrophoneUID_ = text(selectedMicrophoneUIDKey);
    auto hotkey = text(hotkeyConfigKey);
    auto storedHotkey = hotkey ? HotkeyConfig::fromSerialized(*hotkey) : std::nullopt;
    // A row whose text cannot be read counts as not stored, so setDefaultHotkeyConfig() may still
    // replace the hotkey.
    hotkeyConfigStored_ = storedHotkey.has_value();
    hotkeyConfig_ = storedHotkey.value_or(defaultHotkeyConfig_);
    // The stored hotkey text holds no interval: the user's interval is its own setting.
    hotkeyConfig_.doubleTapInterval = doubleTapInterval_;
    dictationMode_ = text(dictationModeKey) == "toggle" ? DictationMode::toggleMode : DictationMode::pushToTalk;
    volumeDuckingEnabled_ = text(volumeDuckingEnabledKey) != "false";
}

// Standard exceptions end here in a log line, so assign() goes on to notify after a failed write.
void SettingsManager::persist(std::string_view key, const std::string& text) {
    try {
        store_.set(std::string(key), text);
    } catch (const std::exception& error) {
        // The value stays in memory for this session; the row keeps its previous text.
        settingsLogger().log(oslog::LogType::error,
                     "Failed to save setting " + std::string(key) + ": " + error.what());
    }
}

template <typename T>
void SettingsManager::assign(T& field, T value, std::string_view key, const std::string& text,
                             void (SettingsManager::*changed)(), bool alwaysNotify) {
    // Compared before the move below overwrites the old value.
    bool differs = !(field == value);
    field = std::move(value);
    // Written even when the value is unchanged, which gives a default its own row and retries an
    // earlier failed save.
    persist(key, text);
    // Emitted last, so handlers that read the setting see the new value.
    if (differs || alwaysNotify) emit(this->*changed)();
}

void SettingsManager::setLaunchAtLogin(bool value) {
    assign(launchAtLogin_, value, launchAtLoginKey, storedText(value), &SettingsManager::launchAtLoginChanged);
}

void SettingsManager::setDefaultLanguage(std::string value) {
    // Copied first, as the value itself is moved away in the call below.
    std::string text = value;
    assign(defaultLanguage_, std::move(value), defaultLanguageKey, text, &SettingsManager::defaultLanguageChanged);
}

void SettingsManager::setDoubleTapInterval(double value) {
    assign(doubleTapInterval_, value, doubleTapIntervalKey, storedText(value),
           &SettingsManager::doubleTapIntervalChanged);
}

void SettingsManager::setFillerRemovalEnabled(bool value) {
    assign(fillerRemovalEnabled_, value, fillerRemovalEnabledKey, storedText(value),
           &SettingsManager::fillerRemovalEnabledChanged);
}

void SettingsManager::setAutoPunctuationEnabled(bool value) {
    assign(autoPunctuationEnabled_, value, autoPunctuationEnabledKey, storedText(value),
           &SettingsManager::autoPunctuationEnabledChanged);
}

void SettingsManager::setSelfCorrectionEnabled(bool value) {
    assign(selfCorrectionEnabled_, value, selfCorrectionEnabledKey, storedText(value),
           &SettingsManager::selfCorrectionEnabledChanged);
}

void SettingsManager::setSelectedMicrophoneUID(std::optional<std::string> value) {
    if (!value) {
        bool differs = selectedMicrophoneUID_.has_value();
        selectedMicrophoneUID_.reset();
        if (differs) emit selectedMicrophoneUIDChanged();
        return;
    }
    std::string text = *value;
    assign(selectedMicrophoneUID_, std::move(value), selectedMicrophoneUIDKey, text,
           &SettingsManager::selectedMicrophoneUIDChanged);
}

void SettingsManager::setHotkeyConfig(HotkeyConfig value) {
    std::string text = value.serialized();
    // Set before assign() emits, so a handler that changes the default hotkey cannot overwrite the
    // choice just made.
    hotkeyConfigStored_ = true;
    assign(hotkeyConfig_, value, hotkeyConfigKey, text, &SettingsManager::hotkeyConfigChanged, true);
}

void SettingsManager::setDefaultHotkeyConfig(const HotkeyConfig& value) {
    // The serialized text holds no interval, so a default that differs only there counts as the
    // same.
    if (value.serialized() == defaultHotkeyConfig_.serialized()) return;
    defaultHotkeyConfig_ = value;
    if (!hotkeyConfigStored_) {
        // Copied field by field to leave doubleTapInterval, the user's own setting, untouched.
        hotkeyConfig_.keyCode = value.keyCode;
        hotkeyConfig_.modifiers = value.modifiers;
        hotkeyConfig_.mouseButton = value.mouseButton;
    }
    // Also the pane's reset, which names the default, changes.
    emit hotkeyConfigChanged();
}

// Writes "toggle" or "ptt"; load() tests only for "toggle" and takes anything else as
// push-to-talk.
void SettingsManager::setDictationMode(DictationMode value) {
    assign(dictationMode_, value, dictationModeKey, storedText(value), &SettingsManager::dictationModeChanged);
}

void SettingsManager::setVolumeDuckingEnabled(bool value) {
    assign(volumeDuckingEnabled_, value, volumeDuckingEnabledKey, storedText(value),
           &SettingsManager::volumeDuckingEnabledChanged);
}

}  // namespace quillora
