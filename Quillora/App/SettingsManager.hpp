#pragma once
// The user's settings as observable properties. Created once per process (shared()),
// which opens and migrates the application database; the values are loaded from the
// settings table at creation and each assignment writes its row at once. Read and
// written on the main thread.

#include <QObject>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Quillora/Core/Hotkey/DictationMode.hpp"
#include "Quillora/Core/Hotkey/HotkeyConfig.hpp"
#include "Quillora/Storage/AppDatabase.hpp"
#include "Quillora/Storage/SettingsStore.hpp"

namespace quillora {

class SettingsManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(std::string defaultLanguage READ defaultLanguage WRITE setDefaultLanguage NOTIFY defaultLanguageChanged)
    Q_PROPERTY(double doubleTapInterval READ doubleTapInterval WRITE setDoubleTapInterval NOTIFY doubleTapIntervalChanged)
    Q_PROPERTY(bool fillerRemovalEnabled READ fillerRemovalEnabled WRITE setFillerRemovalEnabled NOTIFY
                   fillerRemovalEnabledChanged)
    Q_PROPERTY(bool autoPunctuationEnabled READ autoPunctuationEnabled WRITE setAutoPunctuationEnabled NOTIFY
                   autoPunctuationEnabledChanged)
    Q_PROPERTY(bool selfCorrectionEnabled READ selfCorrectionEnabled WRITE setSelfCorrectionEnabled NOTIFY
                   selfCorrectionEnabledChanged)
    Q_PROPERTY(std::optional<std::string> selectedMicrophoneUID READ selectedMicrophoneUID WRITE
                   setSelectedMicrophoneUID NOTIFY selectedMicrophoneUIDChanged)
    Q_PROPERTY(quillora::HotkeyConfig hotkeyConfig READ hotkeyConfig WRITE setHotkeyConfig NOTIFY hotkeyConfigChanged)
    Q_PROPERTY(quillora::DictationMode dictationMode READ dictationMode WRITE setDictationMode NOTIFY dictationModeChanged)
    Q_PROPERTY(bool volumeDuckingEnabled READ volumeDuckingEnabled WRITE setVolumeDuckingEnabled NOTIFY
                   volumeDuckingEnabledChanged)

public:
    // The keys of the settings table.
    static constexpr std::string_view launchAtLoginKey = "launchAtLogin";
    static constexpr std::string_view defaultLanguageKey = "defaultLanguage";
    static constexpr std::string_view doubleTapIntervalKey = "doubleTapInterval";
    static constexpr std::string_view fillerRemovalEnabledKey = "fillerRemovalEnabled";
    static constexpr std::string_view autoPunctuationEnabledKey = "autoPunctuationEnabled";
    static constexpr std::string_view selfCorrectionEnabledKey = "selfCorrectionEnabled";
    static constexpr std::string_view selectedMicrophoneUIDKey = "selectedMicrophoneUID";
    static constexpr std::string_view hotkeyConfigKey = "hotkeyConfig";
    static constexpr std::string_view dictationModeKey = "dictationMode";
    static constexpr std::string_view volumeDuckingEnabledKey = "volumeDuckingEnabled";

    /// The process's one instance, created on first use (safe against concurrent first use)
    /// and kept to the end of the process. Throws like the constructor; a later call tries again.
    static SettingsManager& shared();

    /// Opens the application database (Application Support/Quillora/quillora.sqlite) and
    /// loads every setting. When the database cannot be created, opened or migrated it throws
    /// StartupError::database ("Failed to initialize database: " and the reason): the
    /// application cannot run without it.
    explicit SettingsManager(QObject* parent = nullptr);

    /// The one database of the process, for the dictionary, snippet and usage stores.
    const std::shared_ptr<AppDatabase>& database() const { return database_; }
    SettingsStore& store() { return store_; }

    bool launchAtLogin() const { return launchAtLogin_; }
    void setLaunchAtLogin(bool value);

    /// The language chosen in the general pane, as loaded at start and changed since;
    /// the application state takes it as its starting language.
    const std::string& defaultLanguage() const { return defaultLanguage_; }
    void setDefaultLanguage(std::string value);

    /// The double-tap intervals the hotkey pane offers, in seconds. A stored interval outside
    /// them loads as the nearest end: at 0 or below no double tap is ever seen (toggle mode
    /// would never start), and a long one holds back every push-to-talk start as long.
    static constexpr double minimumDoubleTapInterval = 0.2;
    static constexpr double maximumDoubleTapInterval = 0.5;

    /// Seconds. Assigning it leaves hotkeyConfig alone: the hotkey pane builds the next
    /// configuration with it.
    double doubleTapInterval() const { return doubleTapInterval_; }
    void setDoubleTapInterval(double value);

    bool fillerRemovalEnabled() const { return fillerRemovalEnabled_; }
    void setFillerRemovalEnabled(bool value);

    bool autoPunctuationEnabled() const { return autoPunctuationEnabled_; }
    void setAutoPunctuationEnabled(bool value);

    bool selfCorrectionEnabled() const { return selfCorrectionEnabled_; }
    void setSelfCorrectionEnabled(bool value);

    /// A device UID, "auto", or nothing (never chosen): both of the latter mean the
    /// system's default input. Assigning a UID also writes its row; assigning nothing
    /// writes nothing, as there is no stored text for it.
    const std::optional<std::string>& selectedMicrophoneUID() const { return selectedMicrophoneUID_; }
    void setSelectedMicrophoneUID(std::optional<std::string> value);

    /// Loaded from its stored key code and modifiers, with the stored doubleTapInterval.
    /// Assigning always notifies, even with an equal value.
    const HotkeyConfig& hotkeyConfig() const { return hotkeyConfig_; }
    void setHotkeyConfig(HotkeyConfig value);

    /// The hotkey used while none is stored, and what the hotkey pane's reset stores: the
    /// Fn key until the application learns what the keyboard can send. Assigning it
    /// replaces a hotkeyConfig that came from the default (stored choices stay as they
    /// are), writes nothing, and notifies hotkeyConfigChanged when anything shown changed.
    const HotkeyConfig& defaultHotkeyConfig() const { return defaultHotkeyConfig_; }
    void setDefaultHotkeyConfig(const HotkeyConfig& value);

    DictationMode dictationMode() const { return dictationMode_; }
    void setDictationMode(DictationMode value);

    bool volumeDuckingEnabled() const { return volumeDuckingEnabled_; }
    void setVolumeDuckingEnabled(bool value);

    // The stored texts and the load rules of the settings table.
    static std::string storedText(bool value) { return value ? "true" : "false"; }
    static std::string storedText(double value);
    static std::string storedText(DictationMode value) { return value == DictationMode::toggleMode ? "toggle" : "ptt"; }
    /// A decimal number ("0.25", "-1", "2.5e-1"); nothing for any other text.
    static std::optional<double> parseDecimal(std::string_view text);

signals:
    void launchAtLoginChanged();
    void defaultLanguageChanged();
    void doubleTapIntervalChanged();
    void fillerRemovalEnabledChanged();
    void autoPunctuationEnabledChanged();
    void selfCorrectionEnabledChanged();
    void selectedMicrophoneUIDChanged();
    void hotkeyConfigChanged();
    void dictationModeChanged();
    void volumeDuckingEnabledChanged();

private:
    static std::shared_ptr<AppDatabase> openDatabase();
    void load();
    /// Stores the value, writes its text, then notifies when it changed (or always).
    template <typename T>
    void assign(T& field, T value, std::string_view key, const std::string& text, void (SettingsManager::*changed)(),
                bool alwaysNotify = false);
    void persist(std::string_view key, const std::string& text);

    std::shared_ptr<AppDatabase> database_;
    SettingsStore store_;

    bool launchAtLogin_ = false;
    std::string defaultLanguage_ = "auto";
    double doubleTapInterval_ = HotkeyConfig::defaultDoubleTapInterval;
    bool fillerRemovalEnabled_ = true;
    bool autoPunctuationEnabled_ = true;
    bool selfCorrectionEnabled_ = true;
    std::optional<std::string> selectedMicrophoneUID_;
    HotkeyConfig hotkeyConfig_ = HotkeyConfig::defaultConfig();
    HotkeyConfig defaultHotkeyConfig_ = HotkeyConfig::defaultConfig();
    bool hotkeyConfigStored_ = false;  // hotkeyConfig_ was read from its row or assigned, not defaulted
    DictationMode dictationMode_ = DictationMode::pushToTalk;
    bool volumeDuckingEnabled_ = true;
};

}  // namespace quillora
