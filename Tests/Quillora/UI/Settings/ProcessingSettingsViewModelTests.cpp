/*
 * Checks the processing pane's switches, which are addressed by their index in a fixed table.
 * Setting a switch writes "true" or "false" to its own setting, and the same settings object then
 * returns the new value to the rest of the program.
 */
#include "Quillora/UI/Settings/ProcessingSettingsViewModel.hpp"

#include <gtest/gtest.h>

#include "Tests/Quillora/UI/Settings/SettingsTestSupport.hpp"

namespace quillora {
namespace {

using ProcessingSettingsViewModelTests = testing::SettingsFixture;

// Order matters, since an index that moved would make a switch write another one's key. Each
// switch goes off and on again, so both stored texts are seen.
TEST_F(ProcessingSettingsViewModelTests, FourSwitchesWithTheirSectionsLabelsCaptionsAndKeys) {
    struct Case {
        const char* section;
        const char* label;
        const char* caption;
        const char* key;
    };
    const Case cases[] = {
        {"Text Processing", "Remove filler words", "Strips um, uh, like, you know, and similar filler words.",
         "fillerRemovalEnabled"},
        {"Text Processing", "Auto-punctuation",
         "Converts spoken commands such as \"period\", \"comma\", and \"question mark\" into punctuation.",
         "autoPunctuationEnabled"},
        {"Text Processing", "Self-correction detection",
         "Detects phrases like \"actually\", \"wait\", and \"I mean\" to replace the preceding clause.",
         "selfCorrectionEnabled"},
        {"Audio", "Lower volume during dictation",
         "Automatically reduces system output volume while recording to avoid feedback and interference.",
         "volumeDuckingEnabled"},
    };
    ProcessingSettingsViewModel model(settings);
    const auto& toggles = ProcessingSettingsViewModel::toggles();
    ASSERT_EQ(toggles.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(toggles[i].section, cases[i].section);
        EXPECT_EQ(toggles[i].label, cases[i].label);
        EXPECT_EQ(toggles[i].caption, cases[i].caption);
        // A fresh settings table has every switch on.
        EXPECT_TRUE(model.isOn(i)) << cases[i].key;
        model.setOn(i, false);
        EXPECT_FALSE(model.isOn(i));
        EXPECT_EQ(stored(cases[i].key), "false");
        model.setOn(i, true);
        EXPECT_EQ(stored(cases[i].key), "true");
    }
    // Eight changes were made by now, and none may count as a hotkey change.
    EXPECT_EQ(hotkeyPosts.count(), 0);
}

TEST_F(ProcessingSettingsViewModelTests, DuckingSwitchIsWhatTheDictationReads) {
    ProcessingSettingsViewModel model(settings);
    // Index 3 is the volume switch, last in the table; the other three settings must stay on.
    model.setOn(3, false);
    EXPECT_FALSE(settings.volumeDuckingEnabled());
    // Only that setting changed.
    EXPECT_TRUE(settings.fillerRemovalEnabled());
    EXPECT_TRUE(settings.autoPunctuationEnabled());
    EXPECT_TRUE(settings.selfCorrectionEnabled());
    // An index beyond the table reads as off instead of failing.
    EXPECT_FALSE(model.isOn(99));
}

}  // namespace
}  // namespace quillora
