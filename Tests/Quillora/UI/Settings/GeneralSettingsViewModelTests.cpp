/*
 * Checks the language list and the launch-at-login switch of the general settings pane, in the
 * model and in the stored settings. The action that registers the login item is passed to the
 * model as a function, so most tests replace it with one that records its calls or refuses. The
 * last test leaves it out and looks for the autostart file that the default action writes.
 */
#include "Quillora/UI/Settings/GeneralSettingsViewModel.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/Text/LanguageNames.hpp"
#include "Quillora/App/LoginItemManager.hpp"
#include "Tests/Quillora/UI/Settings/SettingsTestSupport.hpp"

namespace quillora {
namespace {

class GeneralSettingsViewModelTests : public testing::SettingsFixture {
protected:
    // The values passed to the registration, in order of the calls; empty as long as the model has
    // not called it.
    std::vector<bool> registrations;
    GeneralSettingsViewModel::LoginItemRegistration recordRegistration() {
        // Returning no value means success; a text would be the error to show. The function keeps
        // a pointer to the fixture, which outlives the models the tests create.
        return [this](bool enabled) -> std::optional<std::string> {
            registrations.push_back(enabled);
            return std::nullopt;
        };
    }
};

TEST_F(GeneralSettingsViewModelTests, LanguageOptionsInOrderNamedInTheLocale) {
    EXPECT_EQ(GeneralSettingsViewModel::languages(),
              (std::vector<std::string>{"auto", "en", "fr", "de", "es", "pt", "it", "nl"}));
    GeneralSettingsViewModel english(settings, recordRegistration(), "en_US");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"auto", "Auto-detect"}, {"en", "English"},    {"fr", "French"},  {"de", "German"},
        {"es", "Spanish"},       {"pt", "Portuguese"}, {"it", "Italian"}, {"nl", "Dutch"},
    };
    ASSERT_EQ(english.languageOptions().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(english.languageOptions()[i].tag, expected[i].first);
        EXPECT_EQ(english.languageOptions()[i].title, expected[i].second);
    }

    GeneralSettingsViewModel german(settings, recordRegistration(), "de_DE");
    // Only language names follow the locale; this title stays English.
    EXPECT_EQ(german.languageOptions()[0].title, "Auto-detect");
    EXPECT_EQ(german.languageOptions()[1].title, "Englisch");
    EXPECT_EQ(german.languageOptions()[7].title, "Niederländisch");

    // Without a locale the user's own is used.
    GeneralSettingsViewModel current(settings, recordRegistration());
    // Compared with the platform's own answer instead of a fixed word, because the name depends on
    // the locale of the machine running the test.
    EXPECT_EQ(current.languageOptions()[3].title, text::languageDisplayName("de"));
}

TEST_F(GeneralSettingsViewModelTests, ChoosingAnOptionStoresItsTag) {
    GeneralSettingsViewModel model(settings, recordRegistration(), "en");
    // Nothing has been chosen yet, so fresh settings stand on "auto", the first option.
    EXPECT_EQ(model.selectedLanguageIndex(), 0);
    model.chooseLanguage(3);
    EXPECT_EQ(settings.defaultLanguage(), "de");
    EXPECT_EQ(stored("defaultLanguage"), "de");
    EXPECT_EQ(model.selectedLanguageIndex(), 3);
    model.chooseLanguage(0);
    EXPECT_EQ(stored("defaultLanguage"), "auto");
    // Out of range: nothing changes.
    model.chooseLanguage(8);
    model.chooseLanguage(-1);
    EXPECT_EQ(stored("defaultLanguage"), "auto");
    // A stored language the list does not offer selects no option.
    settings.setDefaultLanguage("sv");
    // The setting was changed without the model, so the index must be worked out from the current
    // value and not remembered from the last choice.
    EXPECT_EQ(model.selectedLanguageIndex(), -1);
}

TEST_F(GeneralSettingsViewModelTests, LoginItemIsRegisteredOnlyOnAChange) {
    settings.setLaunchAtLogin(true);
    GeneralSettingsViewModel model(settings, recordRegistration(), "en");
    EXPECT_TRUE(model.launchAtLogin());
    // Opening the pane with the switch already on registers nothing; neither does setting it to
    // the value it has.
    EXPECT_TRUE(registrations.empty());
    model.setLaunchAtLogin(true);
    EXPECT_TRUE(registrations.empty());
    model.setLaunchAtLogin(false);
    EXPECT_EQ(registrations, (std::vector<bool>{false}));
    EXPECT_EQ(stored("launchAtLogin"), "false");
    model.setLaunchAtLogin(true);
    EXPECT_EQ(registrations, (std::vector<bool>{false, true}));
    EXPECT_EQ(stored("launchAtLogin"), "true");
}

// The switch keeps what the user chose, but does not pass a failed registration off as done:
// the reason shows until a registration succeeds.
TEST_F(GeneralSettingsViewModelTests, FailedRegistrationKeepsTheSwitchAndTheStoredValueAndSaysWhy) {
    bool refuse = true;
    GeneralSettingsViewModel model(
        settings,
        [&refuse](bool) -> std::optional<std::string> {
            if (refuse) return "Login item error: refused";
            return std::nullopt;
        },
        "en");
    EXPECT_FALSE(model.loginItemError().has_value());
    model.setLaunchAtLogin(true);
    EXPECT_TRUE(model.launchAtLogin());
    EXPECT_EQ(stored("launchAtLogin"), "true");
    EXPECT_EQ(model.loginItemError(), std::optional<std::string>("Login item error: refused"));
    refuse = false;
    model.setLaunchAtLogin(false);
    // Switching off is also a registration call, and its success clears the earlier error.
    EXPECT_FALSE(model.loginItemError().has_value());
}

TEST_F(GeneralSettingsViewModelTests, DefaultRegistrationWritesAndRemovesTheAutostartEntry) {
    // Set before the switch is used, so the entry goes into the scratch folder and not into the
    // user's own configuration.
    sonvale::ScopedEnvironment config("XDG_CONFIG_HOME", (scratch / "config").string());
    GeneralSettingsViewModel model(settings);
    model.setLaunchAtLogin(true);
    EXPECT_TRUE(std::filesystem::exists(LoginItemManager::autostartFile()));
    // The file lies in a folder directly below the configuration folder, hence two steps up.
    EXPECT_EQ(LoginItemManager::autostartFile().parent_path().parent_path(), scratch / "config");
    model.setLaunchAtLogin(false);
    EXPECT_FALSE(std::filesystem::exists(LoginItemManager::autostartFile()));
}

}  // namespace
}  // namespace quillora
