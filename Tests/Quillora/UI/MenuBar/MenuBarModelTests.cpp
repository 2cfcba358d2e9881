/*
 * Checks the mapping from a MenuBarSnapshot to what the menu shows, without creating a widget. The
 * content tests start from granted(), directly or through EngineState::snapshot(), change the
 * fields under test and compare what MenuBarModel::content() returns. The tray tests ask
 * statusSymbolName() about a status alone and trayIcon() about a whole snapshot, where the
 * engine's load counts too. Panel placement is plain rectangle arithmetic in panelOrigin().
 */
#include <gtest/gtest.h>

#include <utility>

#include "Quillora/UI/MenuBar/MenuBarModel.hpp"

namespace quillora::ui {
namespace {

using Device = AudioDeviceManager::AudioDevice;

// Baseline for the tests: both permissions there, so no notice, and a known hotkey. Everything
// else keeps the snapshot's defaults, and tests rely on those: engine not loaded, automatic
// language, no devices and "auto" as the selected microphone.
MenuBarSnapshot granted() {
    MenuBarSnapshot snapshot;
    snapshot.microphoneAuthorized = true;
    snapshot.accessibilityTrusted = true;
    snapshot.hotkeyDisplayName = "Fn";
    return snapshot;
}

// Where the dictation and the engine stand, as a case of the tests below gives it.
struct EngineState {
    DictationStatus status;
    bool loaded = false;
    std::optional<std::string> loadError;
    std::optional<AppState::EngineLoadProgress> progress;

    // Starts from granted() so that a case differs from the baseline in these four fields alone.
    // Cases fill the struct in declaration order: status, loaded, loadError, progress.
    MenuBarSnapshot snapshot() const {
        auto result = granted();
        result.status = status;
        result.isEngineLoaded = loaded;
        result.engineLoadError = loadError;
        result.engineLoadProgress = progress;
        return result;
    }
};

TEST(MenuBarModelTests, HeaderShowsTheConfiguredHotkeyNotAFixedFn) {
    auto snapshot = granted();
    snapshot.hotkeyDisplayName = "Ctrl+Alt+Space";
    const auto content = MenuBarModel::content(snapshot);
    EXPECT_EQ(content.title, "Quillora");
    EXPECT_EQ(content.headerSymbolName, "mic.fill");
    EXPECT_EQ(content.hotkeyBadge, "Ctrl+Alt+Space");
}

// These snapshots carry no engine load error, so the status alone decides. error("") expects a row
// with empty text, not a missing one: the kind of the status makes the row, not the length of its
// message.
TEST(MenuBarModelTests, OnlyAnErrorStatusHasAnErrorRowWithItsOwnMessage) {
    struct Case {
        DictationStatus status;
        std::optional<std::string> row;
    };
    const std::vector<Case> cases = {
        {DictationStatus::idle(), std::nullopt},
        {DictationStatus::listening(), std::nullopt},
        {DictationStatus::processing(), std::nullopt},
        {DictationStatus::error("Transcription failed: no speech"), "Transcription failed: no speech"},
        {DictationStatus::error(""), ""},
    };
    for (const auto& item : cases) {
        auto snapshot = granted();
        snapshot.status = item.status;
        EXPECT_EQ(MenuBarModel::content(snapshot).errorMessage, item.row) << static_cast<int>(item.status.kind);
    }
}

// Until the engine loads, the error row keeps the reason its load failed, whatever a
// refused dictation set as the status; the progress of a running load shows under the model.
TEST(MenuBarModelTests, EngineLoadFailureAndProgressStayUntilTheEngineLoads) {
    const std::string failure = "Failed to load STT engine: the model repository lists no files";
    const AppState::EngineLoadProgress downloading{0.42, true};
    struct Case {
        const char* name;
        EngineState state;
        std::optional<std::string> row;
        std::optional<std::string> progressText;
    };
    // The load error outranks the status: after a failure the row shows the failure even when the
    // status is idle or carries the refused start's own message. With no load error the status's
    // message comes through, and it can stand beside the progress text, as in the last case.
    // Progress is a fraction, so 0.42 gives 42 %.
    const Case cases[] = {
        {"failure", {DictationStatus::error(failure), false, failure, std::nullopt}, failure, std::nullopt},
        {"refused start after the failure",
         {DictationStatus::error("STT engine is not loaded"), false, failure, std::nullopt}, failure, std::nullopt},
        {"idle after the failure", {DictationStatus::idle(), false, failure, std::nullopt}, failure, std::nullopt},
        {"loaded since", {DictationStatus::idle(), true, std::nullopt, std::nullopt}, std::nullopt, std::nullopt},
        {"downloading", {DictationStatus::idle(), false, std::nullopt, downloading}, std::nullopt,
         "Downloading models: 42 %"},
        {"refused start while downloading",
         {DictationStatus::error("STT engine is not loaded"), false, std::nullopt, downloading},
         "STT engine is not loaded", "Downloading models: 42 %"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto content = MenuBarModel::content(c.state.snapshot());
        EXPECT_EQ(content.errorMessage, c.row);
        EXPECT_EQ(content.engineProgressText, c.progressText);
        EXPECT_EQ(content.engineLoaded, c.state.loaded);
    }
}

// All four combinations run; three of them must show the notice, and having both permissions must
// hide it.
TEST(MenuBarModelTests, PermissionNoticeIsLeftOutExactlyWhenBothPermissionsAreThere) {
    for (bool microphone : {false, true}) {
        for (bool accessibility : {false, true}) {
            auto snapshot = granted();
            snapshot.microphoneAuthorized = microphone;
            snapshot.accessibilityTrusted = accessibility;
            EXPECT_EQ(MenuBarModel::content(snapshot).showsPermissionNotice, !(microphone && accessibility))
                << microphone << accessibility;
        }
    }
}

TEST(MenuBarModelTests, EngineAndLanguageRows) {
    auto snapshot = granted();
    auto content = MenuBarModel::content(snapshot);
    EXPECT_EQ(content.modelLabel, "Model");
    EXPECT_EQ(content.modelName, "Parakeet TDT");
    EXPECT_FALSE(content.engineLoaded);
    EXPECT_EQ(content.languageLabel, "Language");
    EXPECT_EQ(content.languageText, "Auto-detect");
    snapshot.isEngineLoaded = true;
    // A language code is shown as stored: "fr" stays "fr" and is not turned into a language's
    // name.
    snapshot.currentLanguage = "fr";
    content = MenuBarModel::content(snapshot);
    EXPECT_TRUE(content.engineLoaded);
    EXPECT_EQ(content.languageText, "fr");
    EXPECT_EQ(MenuBarModel::languageText("Auto"), "Auto") << "only the exact code means automatic";
}

TEST(MenuBarModelTests, MicrophoneRowsStartWithTheAutomaticRowAndCheckOnlyTheSelectedUID) {
    const Device builtIn{7, "Built-in Microphone", "builtin.source"};
    const Device headset{9, "Headset", "headset.source"};
    struct Case {
        const char* name;
        // Gives the automatic row the name in its parentheses; without a default the row reads
        // plain "Auto-detect".
        std::optional<Device> defaultDevice;
        std::string selected;
        std::vector<MicrophoneRowContent> rows;
    };
    // The check follows the selected UID by exact match. With "auto" selected the headset's own
    // row stays unchecked although the headset is the default device. With "gone.source" no row is
    // checked: a lost choice does not fall back to the automatic row.
    const std::vector<Case> cases = {
        {"default listed, automatic chosen", headset, "auto",
         {{"Auto-detect (Headset)", "auto", true},
          {"Built-in Microphone", "builtin.source", false},
          {"Headset", "headset.source", false}}},
        {"no default found", std::nullopt, "builtin.source",
         {{"Auto-detect", "auto", false},
          {"Built-in Microphone", "builtin.source", true},
          {"Headset", "headset.source", false}}},
        {"a choice no longer listed", builtIn, "gone.source",
         {{"Auto-detect (Built-in Microphone)", "auto", false},
          {"Built-in Microphone", "builtin.source", false},
          {"Headset", "headset.source", false}}},
    };
    for (const auto& item : cases) {
        auto snapshot = granted();
        snapshot.devices = {builtIn, headset};
        snapshot.defaultDevice = item.defaultDevice;
        snapshot.selectedDeviceUID = item.selected;
        const auto content = MenuBarModel::content(snapshot);
        EXPECT_EQ(content.microphoneLabel, "Microphone");
        EXPECT_EQ(content.microphoneRows, item.rows) << item.name;
    }
    // Here the snapshot's own defaults are under test: no devices, no default device and "auto"
    // selected.
    auto empty = granted();
    EXPECT_EQ(MenuBarModel::content(empty).microphoneRows,
              (std::vector<MicrophoneRowContent>{{"Auto-detect", "auto", true}}))
        << "no devices leaves only the automatic row";
}

TEST(MenuBarModelTests, WordsTodayHasNoSingularForm) {
    struct Case {
        int words;
        const char* text;
    };
    // 1 keeps the plural form, and 12345 goes out without a digit separator.
    for (const auto& item : std::vector<Case>{{0, "0 words"}, {1, "1 words"}, {2, "2 words"}, {12345, "12345 words"}}) {
        auto snapshot = granted();
        snapshot.wordsToday = item.words;
        const auto content = MenuBarModel::content(snapshot);
        EXPECT_EQ(content.wordsText, item.text);
        EXPECT_EQ(content.usageLabel, "Today");
        EXPECT_EQ(content.usageSymbolName, "chart.bar.fill");
    }
}

TEST(MenuBarModelTests, FourActionsInOrderWithTheUpdateCheckFollowingTheUpdater) {
    for (bool canCheck : {false, true}) {
        auto snapshot = granted();
        snapshot.canCheckForUpdates = canCheck;
        // Order matters, as the vectors are compared element by element. The updater's state
        // reaches the enabled flag of the update check alone. The last flag is true for about and
        // settings, the two actions whose click makes the view ask for the panel to close; the
        // update check and quit do not ask for that.
        const std::vector<MenuActionContent> expected = {
            {MenuAction::about, "About Quillora", "info.circle", std::nullopt, true, true},
            {MenuAction::checkForUpdates, "Check for Updates...", "arrow.triangle.2.circlepath", std::nullopt, canCheck,
             false},
            {MenuAction::settings, "Settings...", "gear", "Ctrl+,", true, true},
            {MenuAction::quit, "Quit Quillora", "power", "Ctrl+Q", true, false},
        };
        EXPECT_EQ(MenuBarModel::content(snapshot).actions, expected) << canCheck;
    }
}

// statusSymbolName() sees no engine state, so idle is "mic" here even though trayIcon() shows
// another symbol for idle until the engine has loaded. The error's message does not affect the
// symbol.
TEST(MenuBarModelTests, TrayIconFollowsTheStatus) {
    const std::pair<DictationStatus, const char*> cases[] = {
        {DictationStatus::idle(), "mic"},
        {DictationStatus::listening(), "mic.fill"},
        {DictationStatus::processing(), "ellipsis.circle.fill"},
        {DictationStatus::error("x"), "exclamationmark.triangle.fill"},
        {DictationStatus::error("Transcription failed: x"), "exclamationmark.triangle.fill"},
    };
    for (const auto& [status, symbol] : cases) EXPECT_EQ(MenuBarModel::statusSymbolName(status), symbol);
}

// The icon claims "ready" only with a loaded engine: before, it shows the work under way or
// the failure, and the tooltip says which.
TEST(MenuBarModelTests, TrayIconIsReadyOnlyOnceTheEngineHasLoaded) {
    const std::string failure = "Failed to load STT engine: offline";
    struct Case {
        const char* name;
        EngineState state;
        MenuBarModel::TrayIcon icon;
    };
    // Before the load, idle with no progress and no error reads as starting, progress gives its
    // text, and a load error wins over a later refused start's message. Once loaded, the symbol
    // and the tooltip follow the status, and an error's message becomes the tooltip.
    const Case cases[] = {
        {"starting", {DictationStatus::idle(), false, std::nullopt, std::nullopt},
         {"ellipsis.circle.fill", "Quillora: starting"}},
        {"downloading", {DictationStatus::idle(), false, std::nullopt, AppState::EngineLoadProgress{0.1, true}},
         {"ellipsis.circle.fill", "Quillora: Downloading models: 10 %"}},
        {"failed", {DictationStatus::error(failure), false, failure, std::nullopt},
         {"exclamationmark.triangle.fill", "Quillora: " + failure}},
        {"refused after failing", {DictationStatus::error("STT engine is not loaded"), false, failure, std::nullopt},
         {"exclamationmark.triangle.fill", "Quillora: " + failure}},
        {"ready", {DictationStatus::idle(), true, std::nullopt, std::nullopt}, {"mic", "Quillora: ready"}},
        {"listening", {DictationStatus::listening(), true, std::nullopt, std::nullopt},
         {"mic.fill", "Quillora: listening"}},
        {"transcribing", {DictationStatus::processing(), true, std::nullopt, std::nullopt},
         {"ellipsis.circle.fill", "Quillora: transcribing"}},
        {"dictation failed", {DictationStatus::error("Transcription failed: x"), true, std::nullopt, std::nullopt},
         {"exclamationmark.triangle.fill", "Quillora: Transcription failed: x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MenuBarModel::trayIcon(c.state.snapshot()), c.icon);
    }
}

TEST(MenuBarModelTests, PanelOpensNextToTheTrayIconAndStaysOnTheScreen) {
    const Rect screen{0, 0, 1920, 1080};
    const Size panel{280, 400};
    struct Case {
        const char* name;
        Rect anchor;
        Point expected;
    };
    // The panel goes below the icon if it fits there: 0 + 24 gives y 24. At the bottom, 1056 + 24
    // + 400 = 1480 exceeds 1080, so it goes above, at 1056 - 400 = 656. Sideways it starts at the
    // icon's x and is kept inside: 1900 + 280 passes 1920, so x becomes 1920 - 280 = 1640, and -30
    // becomes 0.
    const std::vector<Case> cases = {
        {"icon in a top panel: below it", {1500, 0, 24, 24}, {1500, 24}},
        {"icon in a bottom panel: above it", {1500, 1056, 24, 24}, {1500, 656}},
        {"icon at the right edge: moved left", {1900, 0, 20, 24}, {1640, 24}},
        {"icon left of the screen: moved right", {-30, 0, 20, 24}, {0, 24}},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(MenuBarModel::panelOrigin(item.anchor, panel, screen), item.expected) << item.name;
    }
    // A screen whose area does not start at the origin (a second monitor, a panel on top).
    EXPECT_EQ(MenuBarModel::panelOrigin({1930, 30, 1, 1}, panel, {1920, 28, 1280, 1024}), (Point{1930, 31}));
}

}  // namespace
}  // namespace quillora::ui
