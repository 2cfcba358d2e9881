/*
 * Drives the hotkey settings model the way the pane would, by feeding it button presses, raw key
 * events and slider positions, then checks what the user sees, what is stored and how often a
 * hotkey change is posted. The model and the tests share one settings object, so a value set
 * through the model is read back either from settings or as its stored text. A recording must be
 * started before key events count. It then ends through a usable key, a lone modifier's release,
 * plain Escape, the button again or hiding the pane. The post counter accumulates, so tests clear
 * it after their setup steps.
 */
#include "Quillora/UI/Settings/HotkeySettingsViewModel.hpp"

#include <gtest/gtest.h>

#include "Tests/Quillora/UI/Settings/SettingsTestSupport.hpp"

namespace quillora {
namespace {

using Disposition = HotkeySettingsViewModel::EventDisposition;
// Each constant is one bit, so a combination is their OR: command | shift is 0x120000, which
// appears in decimal as 1179648 in the stored text "40:1179648".
constexpr std::uint64_t shift = 0x20000, control = 0x40000, option = 0x80000, command = 0x100000;

// The base fixture is constructed before the members here, so its settings object already exists
// when the model takes it.
class HotkeySettingsViewModelTests : public testing::SettingsFixture {
protected:
    HotkeySettingsViewModel model{settings};

    // Fails unless the model was idle, because the same button cancels a running recording. The
    // ASSERT returns from this helper only, so the calling test goes on after a failure.
    void startRecording() {
        model.pressRecorderButton();
        ASSERT_TRUE(model.isRecording());
    }
    // A modifier key pressed and released alone.
    void tapModifier(std::uint16_t keyCode) {
        // Both halves must be consumed, so this suits accepted modifiers during a recording. Caps
        // Lock (57) passes and would fail here.
        EXPECT_EQ(model.modifierKeyPressed(keyCode), Disposition::consume);
        EXPECT_EQ(model.modifierKeyReleased(keyCode), Disposition::consume);
    }
};

// Preset order matters because choosePreset and isPresetSelected work by index. The inner loop
// checks that choosing one preset deselects the others, so at most one is marked at a time.
TEST_F(HotkeySettingsViewModelTests, PresetsInOrderWithTheirStoredTexts) {
    struct Case {
        const char* title;
        const char* stored;
        const char* shown;
    };
    const Case cases[] = {
        {"Fn", "65535:0", "Fn"},
        {"Right Alt", "61:0", "Right Alt"},
        {"Right Super", "54:0", "Right Super"},
        {"F18", "79:0", "F18"},
    };
    ASSERT_EQ(HotkeySettingsViewModel::presets().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(HotkeySettingsViewModel::presets()[i].title, cases[i].title);
        model.choosePreset(i);
        EXPECT_EQ(stored("hotkeyConfig"), cases[i].stored);
        EXPECT_EQ(model.currentDisplayName(), cases[i].shown);
        for (std::size_t j = 0; j < std::size(cases); ++j) EXPECT_EQ(model.isPresetSelected(j), i == j) << i << j;
    }
    // One post per choice, including the first, which picks the Fn key that fresh settings already
    // show.
    EXPECT_EQ(hotkeyPosts.count(), 4);
}

// With nothing chosen yet, the default hotkey counts as a selected preset, and an idle model gives
// no hint at all rather than an empty one.
TEST_F(HotkeySettingsViewModelTests, FreshSettingsShowTheFnKeyAsTheSelectedPreset) {
    EXPECT_EQ(model.currentDisplayName(), "Fn");
    EXPECT_TRUE(model.isPresetSelected(0));
    EXPECT_FALSE(model.isRecording());
    EXPECT_EQ(model.recorderButtonTitle(), "Record New Hotkey");
    EXPECT_FALSE(model.recordingHint().has_value());
}

// The stored text is only "keyCode:modifiers". The interval is a setting of its own that is joined
// in when the config is read, so choosing a preset must not put it back to a default.
TEST_F(HotkeySettingsViewModelTests, PresetTakesTheCurrentIntervalWhichIsNotPartOfTheStoredText) {
    model.setIntervalSliderPosition(5);
    ASSERT_DOUBLE_EQ(settings.doubleTapInterval(), 0.45);
    // Moving the slider posts a change too; without this the final count would include it.
    hotkeyPosts.clear();
    model.choosePreset(3);
    EXPECT_EQ(settings.hotkeyConfig().keyCode, 79);
    EXPECT_EQ(settings.hotkeyConfig().modifiers, 0u);
    EXPECT_DOUBLE_EQ(settings.hotkeyConfig().doubleTapInterval, 0.45);
    EXPECT_FALSE(settings.hotkeyConfig().mouseButton.has_value());
    EXPECT_EQ(stored("hotkeyConfig"), "79:0");
    EXPECT_EQ(hotkeyPosts.count(), 1);
}

TEST_F(HotkeySettingsViewModelTests, RecorderButtonStartsAndCancelsWithoutStoringOrPosting) {
    std::vector<bool> observed;
    int changes = 0;
    // The observer gets the new recording state, while the change callback carries no value and
    // fires once for the start and once for the cancel.
    model.setRecordingObserver([&](bool recording) { observed.push_back(recording); });
    model.setOnChange([&] { ++changes; });
    model.pressRecorderButton();
    EXPECT_TRUE(model.isRecording());
    EXPECT_EQ(model.recorderButtonTitle(), "Cancel");
    EXPECT_EQ(model.recordingHint(), "Press a key...");
    model.pressRecorderButton();
    EXPECT_FALSE(model.isRecording());
    EXPECT_EQ(observed, (std::vector<bool>{true, false}));
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(hotkeyPosts.count(), 0);
    EXPECT_EQ(stored("hotkeyConfig"), "");
}

// A key press while recording ends it at once and stores key code and modifier bits in decimal.
// The shown name lists modifiers in the fixed order Ctrl, Alt, Shift, Super, whatever the order of
// the bits. Key code 0 is a real key, the letter A, so zero must not be taken to mean that no key
// is set.
TEST_F(HotkeySettingsViewModelTests, RecordedKeysAndWhatIsStored) {
    struct Case {
        const char* name;
        std::uint16_t keyCode;
        std::uint64_t flags;
        const char* stored;
        const char* shown;
    };
    const Case cases[] = {
        {"command shift K", 40, command | shift, "40:1179648", "Shift+Super+K"},
        {"shift escape", 53, shift, "53:131072", "Shift+Escape"},
        {"plain letter", 0, 0, "0:0", "A"},
        {"all four modifiers on F5", 96, command | shift | control | option, "96:1966080", "Ctrl+Alt+Shift+Super+F5"},
        // Caps Lock, Fn and the side bits are dropped.
        {"dropped bits", 40, command | 0x10000 | 0x800000 | 0x8 | 0x10, "40:1048576", "Super+K"},
    };
    for (const auto& c : cases) {
        // Each accepted key ends the recording, so every case has to start its own.
        startRecording();
        hotkeyPosts.clear();
        EXPECT_EQ(model.keyPressed(c.keyCode, c.flags), Disposition::consume) << c.name;
        EXPECT_FALSE(model.isRecording()) << c.name;
        EXPECT_FALSE(model.recordingHint().has_value()) << c.name;
        EXPECT_EQ(stored("hotkeyConfig"), c.stored) << c.name;
        EXPECT_EQ(model.currentDisplayName(), c.shown) << c.name;
        EXPECT_EQ(hotkeyPosts.count(), 1) << c.name;
    }
}

// Escape cancels only without modifiers; Shift+Escape is recorded as a hotkey like any other
// combination. A preset is stored first so that the test can show the old value surviving.
TEST_F(HotkeySettingsViewModelTests, PlainEscapeEndsTheRecordingWithoutAChange) {
    model.choosePreset(1);
    hotkeyPosts.clear();
    startRecording();
    EXPECT_EQ(model.keyPressed(53, 0), Disposition::consume);
    EXPECT_FALSE(model.isRecording());
    EXPECT_EQ(stored("hotkeyConfig"), "61:0");
    EXPECT_EQ(hotkeyPosts.count(), 0);
}

// A modifier's press cannot tell whether it is meant alone or as part of a combination, so the
// model keeps recording and decides on the release. The result has no modifier bits: key 61
// becomes "61:0", the same text as the Right Alt preset, which therefore shows as selected.
TEST_F(HotkeySettingsViewModelTests, ModifierKeyAloneIsRecordedBareOnItsRelease) {
    startRecording();
    EXPECT_EQ(model.modifierKeyPressed(61), Disposition::consume);
    EXPECT_TRUE(model.isRecording());
    EXPECT_EQ(model.modifierKeyReleased(61), Disposition::consume);
    EXPECT_FALSE(model.isRecording());
    EXPECT_EQ(stored("hotkeyConfig"), "61:0");
    EXPECT_TRUE(model.isPresetSelected(1));
    EXPECT_EQ(hotkeyPosts.count(), 1);

    // Every accepted modifier key.
    for (std::uint16_t code : {54, 55, 56, 58, 59, 60, 62}) {
        // The tap ends the recording, so it is started again for each code. Of the neighbouring
        // codes, 57 is left out because it passes, and 63 because it is stored under another key
        // code.
        startRecording();
        tapModifier(code);
        EXPECT_EQ(settings.hotkeyConfig().keyCode, code);
        EXPECT_EQ(settings.hotkeyConfig().modifiers, 0u);
    }
}

// A normal key arriving while modifiers are down settles the recording as a combination. Only the
// final key's code is kept, with the modifiers taken as bits: 0x100000 | 0x20000 = 0x120000.
TEST_F(HotkeySettingsViewModelTests, ModifierHeldForAKeyStartsACombinationInstead) {
    startRecording();
    model.modifierKeyPressed(55);
    model.modifierKeyPressed(56);
    EXPECT_EQ(model.keyPressed(40, command | shift), Disposition::consume);
    EXPECT_EQ(settings.hotkeyConfig().keyCode, 40);
    EXPECT_EQ(settings.hotkeyConfig().modifiers, 0x120000u);
    // The modifiers come up after the recording ended: nothing more is stored.
    EXPECT_EQ(model.modifierKeyReleased(56), Disposition::pass);
    // Had this late release been taken as a lone modifier, it would have replaced the combination
    // with "55:0".
    EXPECT_EQ(model.modifierKeyReleased(55), Disposition::pass);
    EXPECT_EQ(stored("hotkeyConfig"), "40:1179648");
    EXPECT_EQ(hotkeyPosts.count(), 1);
}

// The physical Fn key reports code 63 but is stored as fnKeyCode, 65535, so that it equals the Fn
// preset. F18 is chosen first because fresh settings already show Fn and would hide a recording
// that did nothing.
TEST_F(HotkeySettingsViewModelTests, FnKeyIsStoredAsTheFnHotkey) {
    model.choosePreset(3);
    startRecording();
    tapModifier(63);
    EXPECT_EQ(settings.hotkeyConfig().keyCode, HotkeyConfig::fnKeyCode);
    EXPECT_EQ(stored("hotkeyConfig"), "65535:0");
    EXPECT_EQ(model.currentDisplayName(), "Fn");
    EXPECT_TRUE(model.isPresetSelected(0));
}

// Caps Lock is refused both as a modifier event and as an ordinary key press. It passes through
// without ending the recording, changing the hint or storing anything.
TEST_F(HotkeySettingsViewModelTests, CapsLockPassesAndTheRecordingGoesOn) {
    startRecording();
    EXPECT_EQ(model.modifierKeyPressed(57), Disposition::pass);
    EXPECT_EQ(model.modifierKeyReleased(57), Disposition::pass);
    EXPECT_EQ(model.keyPressed(57, 0x10000), Disposition::pass);
    EXPECT_TRUE(model.isRecording());
    EXPECT_EQ(model.recordingHint(), "Press a key...");
    EXPECT_EQ(hotkeyPosts.count(), 0);
}

// An unusable key is still consumed and changes only the hint. It also cancels the pending lone
// modifier: releasing 58 afterwards must not store "58:0", and the next usable key is recorded on
// its own.
TEST_F(HotkeySettingsViewModelTests, UnusableKeyKeepsRecordingAndSaysSo) {
    startRecording();
    model.modifierKeyPressed(58);
    EXPECT_EQ(model.unusableKeyPressed(), Disposition::consume);
    EXPECT_TRUE(model.isRecording());
    EXPECT_EQ(model.recordingHint(), "That key can't be a hotkey. Press another key...");
    // The Option key that was down no longer counts as pressed alone.
    EXPECT_EQ(model.modifierKeyReleased(58), Disposition::consume);
    EXPECT_TRUE(model.isRecording());
    model.keyPressed(79, 0);
    EXPECT_EQ(stored("hotkeyConfig"), "79:0");
}

// The idle model must let all five kinds of event through; consuming one would swallow ordinary
// typing while the pane is merely open.
TEST_F(HotkeySettingsViewModelTests, OutsideARecordingEveryKeyPasses) {
    EXPECT_EQ(model.keyPressed(40, command), Disposition::pass);
    EXPECT_EQ(model.modifierKeyPressed(61), Disposition::pass);
    EXPECT_EQ(model.modifierKeyReleased(61), Disposition::pass);
    EXPECT_EQ(model.unusableKeyPressed(), Disposition::pass);
    EXPECT_EQ(model.otherKeyEvent(), Disposition::pass);
    EXPECT_EQ(stored("hotkeyConfig"), "");
    EXPECT_EQ(hotkeyPosts.count(), 0);
}

// Resetting does not touch the recording state, so the key pressed next still replaces the default
// just stored. That makes two posts, one for the reset and one for the recorded key.
TEST_F(HotkeySettingsViewModelTests, ResetDuringARecordingStoresTheDefaultAndKeepsRecording) {
    model.choosePreset(2);
    startRecording();
    hotkeyPosts.clear();
    EXPECT_EQ(model.resetTitle(), "Reset to Fn");
    model.resetToDefault();
    EXPECT_EQ(stored("hotkeyConfig"), "65535:0");
    EXPECT_TRUE(model.isRecording());
    EXPECT_EQ(hotkeyPosts.count(), 1);
    model.keyPressed(79, 0);
    EXPECT_EQ(stored("hotkeyConfig"), "79:0");
    EXPECT_EQ(hotkeyPosts.count(), 2);
}

// On a keyboard whose Fn key sends nothing, the reset is to Right Ctrl and says so; the
// stored text is Right Ctrl's, with the current interval.
TEST_F(HotkeySettingsViewModelTests, ResetOnAKeyboardWithoutFnStoresRightControl) {
    // Starting from the default config and changing only the key code leaves its other fields as
    // they were. The new default shows at once in the display name, as no hotkey has been chosen
    // yet.
    HotkeyConfig rightControl = HotkeyConfig::defaultConfig();
    rightControl.keyCode = HotkeyConfig::rightControlKeyCode;
    settings.setDefaultHotkeyConfig(rightControl);
    EXPECT_EQ(model.currentDisplayName(), "Right Ctrl");
    EXPECT_EQ(model.resetTitle(), "Reset to Right Ctrl");
    // A different hotkey and a different interval are set first, so the checks can tell that the
    // reset replaces the key but keeps the 0.4 s interval.
    model.choosePreset(3);
    model.setIntervalSliderPosition(4);
    hotkeyPosts.clear();
    model.resetToDefault();
    EXPECT_EQ(stored("hotkeyConfig"), "62:0");
    EXPECT_EQ(model.currentDisplayName(), "Right Ctrl");
    EXPECT_DOUBLE_EQ(settings.hotkeyConfig().doubleTapInterval, 0.4);
    EXPECT_EQ(hotkeyPosts.count(), 1);
}

// Hiding the pane ends the recording through the same observer as the button does. Without that, a
// key typed later, such as the letter A here, would become the hotkey.
TEST_F(HotkeySettingsViewModelTests, HidingThePaneEndsTheRecordingSoLaterKeysChangeNothing) {
    std::vector<bool> observed;
    model.setRecordingObserver([&](bool recording) { observed.push_back(recording); });
    startRecording();
    model.paneHidden();
    EXPECT_FALSE(model.isRecording());
    EXPECT_EQ(observed, (std::vector<bool>{true, false}));
    EXPECT_EQ(model.keyPressed(0, 0), Disposition::pass);
    EXPECT_EQ(stored("hotkeyConfig"), "");
    EXPECT_EQ(hotkeyPosts.count(), 0);
    // Hiding an idle pane is no change.
    model.paneHidden();
    EXPECT_EQ(observed.size(), 2u);
}

// Fn and bare modifiers get the shared-key caption, while a function key or a combination gets the
// one promising that the key won't reach other apps. The final two checks keep that promise out of
// the shared caption.
TEST_F(HotkeySettingsViewModelTests, CaptionSaysWhetherOtherAppsStillSeeTheKey) {
    struct Case {
        const char* name;
        std::uint16_t keyCode;
        std::uint64_t modifiers;
        const char* caption;
    };
    const Case cases[] = {
        {"Fn", HotkeyConfig::fnKeyCode, 0, HotkeySettingsViewModel::sharedKeyCaption},
        {"Right Alt", 61, 0, HotkeySettingsViewModel::sharedKeyCaption},
        {"Left Ctrl", 59, 0, HotkeySettingsViewModel::sharedKeyCaption},
        {"F18", 79, 0, HotkeySettingsViewModel::hotkeyCaption},
        {"Shift+Super+K", 40, command | shift, HotkeySettingsViewModel::hotkeyCaption},
    };
    for (const Case& c : cases) {
        model.applyConfig({c.keyCode, c.modifiers, 0.3, std::nullopt});
        EXPECT_EQ(model.caption(), c.caption) << c.name;
    }
    EXPECT_NE(std::string(HotkeySettingsViewModel::hotkeyCaption).find("won't reach other apps"), std::string::npos);
    EXPECT_EQ(std::string(HotkeySettingsViewModel::sharedKeyCaption).find("won't reach"), std::string::npos);
}

// The application state is optional: the fixture's model has none and reports no problem. With a
// state, the problem is read on each call, so one set after the model was built still shows.
TEST_F(HotkeySettingsViewModelTests, ProblemIsTheOneTheApplicationReports) {
    EXPECT_EQ(model.hotkeyProblem(), std::nullopt) << "a pane without the application's state";
    AppState state;
    HotkeySettingsViewModel withState(settings, &state);
    EXPECT_EQ(withState.hotkeyProblem(), std::nullopt);
    state.setHotkeyProblem("The hotkey Fn cannot work: this keyboard has no such key.");
    EXPECT_EQ(withState.hotkeyProblem(), "The hotkey Fn cannot work: this keyboard has no such key.");
}

// A mode change is posted through the same counter as a hotkey change, but only when the mode
// really differs. The second toggleMode call leaves the count at 1, and going back to pushToTalk
// makes it 2.
TEST_F(HotkeySettingsViewModelTests, ModeOptionsAndChoosingAModeAnnouncesIt) {
    const auto& options = HotkeySettingsViewModel::modeOptions();
    ASSERT_EQ(options.size(), 2u);
    EXPECT_EQ(options[0], std::make_pair(DictationMode::pushToTalk, std::string("Push-to-Talk (hold to dictate)")));
    EXPECT_EQ(options[1], std::make_pair(DictationMode::toggleMode, std::string("Toggle (double-tap to start/stop)")));

    model.chooseDictationMode(DictationMode::toggleMode);
    EXPECT_EQ(settings.dictationMode(), DictationMode::toggleMode);
    EXPECT_EQ(stored("dictationMode"), "toggle");
    EXPECT_EQ(hotkeyPosts.count(), 1);
    // Choosing the mode already set changes nothing the monitor must reload.
    model.chooseDictationMode(DictationMode::toggleMode);
    EXPECT_EQ(hotkeyPosts.count(), 1);
    model.chooseDictationMode(DictationMode::pushToTalk);
    EXPECT_EQ(stored("dictationMode"), "ptt");
    EXPECT_EQ(hotkeyPosts.count(), 2);
    // The hotkey itself is left as it was.
    EXPECT_EQ(stored("hotkeyConfig"), "");
}

// Seven positions cover 0.2 to 0.5 s in steps of 0.05, so position 3 gives 0.2 + 3 * 0.05 = 0.35.
// The intervals are compared exactly and the stored text must be the short form, so a sum with
// rounding error in its last digits would fail.
TEST_F(HotkeySettingsViewModelTests, SliderPositionsIntervalsAndTexts) {
    struct Case {
        int position;
        double interval;
        const char* stored;
        const char* text;
    };
    const Case cases[] = {
        {0, 0.2, "0.2", "0.20 s"},   {1, 0.25, "0.25", "0.25 s"}, {2, 0.3, "0.3", "0.30 s"},
        {3, 0.35, "0.35", "0.35 s"}, {4, 0.4, "0.4", "0.40 s"},   {5, 0.45, "0.45", "0.45 s"},
        {6, 0.5, "0.5", "0.50 s"},
    };
    EXPECT_EQ(model.intervalText(), "0.30 s");
    EXPECT_EQ(model.intervalSliderPosition(), 2);
    for (const auto& c : cases) {
        model.setIntervalSliderPosition(c.position);
        EXPECT_EQ(settings.doubleTapInterval(), c.interval) << c.position;
        EXPECT_EQ(stored("doubleTapInterval"), c.stored) << c.position;
        EXPECT_EQ(model.intervalText(), c.text) << c.position;
        EXPECT_EQ(model.intervalSliderPosition(), c.position);
    }
    // Positions outside the slider are held to its ends.
    model.setIntervalSliderPosition(42);
    // 42 is held to position 6 and -3 to position 0, so the interval cannot leave the range 0.2 to
    // 0.5 through the slider.
    EXPECT_EQ(settings.doubleTapInterval(), 0.5);
    model.setIntervalSliderPosition(-3);
    EXPECT_EQ(settings.doubleTapInterval(), 0.2);
}

// The hotkey's stored text stays "61:0" because the interval is not in it, yet the config read
// back carries 0.4. The post is therefore the sign that the hotkey's timing changed.
TEST_F(HotkeySettingsViewModelTests, NewIntervalReachesTheHotkeyAndIsAnnounced) {
    model.choosePreset(1);
    hotkeyPosts.clear();
    model.setIntervalSliderPosition(4);
    EXPECT_DOUBLE_EQ(settings.hotkeyConfig().doubleTapInterval, 0.4);
    EXPECT_EQ(settings.hotkeyConfig().keyCode, 61);
    EXPECT_EQ(stored("hotkeyConfig"), "61:0");
    EXPECT_EQ(hotkeyPosts.count(), 1);
    // The same position again is no change.
    model.setIntervalSliderPosition(4);
    EXPECT_EQ(hotkeyPosts.count(), 1);
}

// An interval set directly in settings may lie between steps or beyond the slider, and the text
// shows it unrounded to a step. The position is the nearest step: (0.33 - 0.2) / 0.05 = 2.6 gives
// 3, while 2.0 lies far past the end and is held to 6.
TEST_F(HotkeySettingsViewModelTests, StoredIntervalOffTheStepsShowsAsStoredAndNearestPosition) {
    settings.setDoubleTapInterval(0.33);
    EXPECT_EQ(model.intervalText(), "0.33 s");
    EXPECT_EQ(model.intervalSliderPosition(), 3);
    settings.setDoubleTapInterval(2.0);
    EXPECT_EQ(model.intervalText(), "2.00 s");
    EXPECT_EQ(model.intervalSliderPosition(), 6);
}

}  // namespace
}  // namespace quillora
