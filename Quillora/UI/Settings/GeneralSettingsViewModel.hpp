#pragma once
// What the general pane shows and does: the login item switch and the default language.
// Both are settings; switching the login item also registers or unregisters the
// application with the desktop. Main thread only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Quillora/App/SettingsManager.hpp"

namespace quillora {

class GeneralSettingsViewModel {
public:
    static constexpr const char* startupSectionTitle = "Startup";
    static constexpr const char* launchAtLoginTitle = "Launch at login";
    static constexpr const char* languageSectionTitle = "Language";
    static constexpr const char* languagePickerLabel = "Default Language:";
    static constexpr const char* autoDetectTitle = "Auto-detect";
    static constexpr const char* languageCaption = "The language used when auto-detection is not available.";

    struct LanguageOption {
        std::string tag;    // the stored value: "auto" or a language code
        std::string title;  // what the picker shows
    };

    /// Registers (true) or unregisters (false) the login item and returns why it failed, if it
    /// did; LoginItemManager::setEnabled unless a test gives another.
    using LoginItemRegistration = std::function<std::optional<std::string>(bool)>;

    /// `localeIdentifier` names the locale of the language names; empty: the user's.
    explicit GeneralSettingsViewModel(SettingsManager& settings, LoginItemRegistration registerLoginItem = {},
                                      std::string localeIdentifier = {});

    /// The codes the picker offers, in order: "auto", "en", "fr", "de", "es", "pt", "it", "nl".
    static const std::vector<std::string>& languages();

    bool launchAtLogin() const { return settings_.launchAtLogin(); }
    /// Stores the switch and, when it changed, registers or unregisters the login item.
    /// A failed registration keeps the switch and the stored value, and shows why under it
    /// (loginItemError()) until a later registration succeeds.
    void setLaunchAtLogin(bool enabled);
    const std::optional<std::string>& loginItemError() const { return loginItemError_; }

    /// "Auto-detect", then each language named in the locale (the code when it has no name).
    const std::vector<LanguageOption>& languageOptions() const { return options_; }
    /// The option whose tag is the stored default language; -1 when none is.
    int selectedLanguageIndex() const;
    void chooseLanguage(int index);

private:
    SettingsManager& settings_;
    LoginItemRegistration registerLoginItem_;
    std::vector<LanguageOption> options_;
    std::optional<std::string> loginItemError_;
};

}  // namespace quillora
