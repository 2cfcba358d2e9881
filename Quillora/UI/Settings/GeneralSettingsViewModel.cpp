#include "Quillora/UI/Settings/GeneralSettingsViewModel.hpp"

#include "Platform/Text/LanguageNames.hpp"
#include "Quillora/App/LoginItemManager.hpp"

namespace quillora {

GeneralSettingsViewModel::GeneralSettingsViewModel(SettingsManager& settings, LoginItemRegistration registerLoginItem,
                                                   std::string localeIdentifier)
    : settings_(settings), registerLoginItem_(std::move(registerLoginItem)) {
    if (!registerLoginItem_) registerLoginItem_ = &LoginItemManager::setEnabled;
    const auto& codes = languages();
    options_.push_back({codes.front(), autoDetectTitle});
    for (std::size_t i = 1; i < codes.size(); ++i) {
        options_.push_back({codes[i], text::languageDisplayName(codes[i], localeIdentifier)});
    }
}

const std::vector<std::string>& GeneralSettingsViewModel::languages() {
    static const std::vector<std::string> codes = {"auto", "en", "fr", "de", "es", "pt", "it", "nl"};
    return codes;
}

void GeneralSettingsViewModel::setLaunchAtLogin(bool enabled) {
    // Only a change made here registers: showing the pane with a stored "true" does not.
    if (enabled == settings_.launchAtLogin()) return;
    settings_.setLaunchAtLogin(enabled);
    // The switch says what the user asked for; whether the desktop will start the
    // application at login is another matter when the entry could not be written.
    loginItemError_ = registerLoginItem_(enabled);
}

int GeneralSettingsViewModel::selectedLanguageIndex() const {
    for (std::size_t i = 0; i < options_.size(); ++i) {
        if (options_[i].tag == settings_.defaultLanguage()) return static_cast<int>(i);
    }
    return -1;
}

void GeneralSettingsViewModel::chooseLanguage(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= options_.size()) return;
    settings_.setDefaultLanguage(options_[static_cast<std::size_t>(index)].tag);
}

}  // namespace quillora
