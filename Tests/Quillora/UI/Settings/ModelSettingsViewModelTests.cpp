/*
 * Checks the engine pane's fixed facts and the status line, colour and failure detail it derives
 * from the application state. The model is built first and the state changed afterwards, so these
 * tests also require it to read the state on each call instead of keeping a copy. A loaded engine
 * takes precedence over leftover progress and over an earlier load error.
 */
#include "Quillora/UI/Settings/ModelSettingsViewModel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

namespace quillora {
namespace {

TEST(ModelSettingsViewModelTests, EngineDetailsAreFixed) {
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Model:", "Parakeet TDT 0.6B v3"},
        {"Parameters:", "600M"},
        {"Acceleration:", "CPU (on-device model runtime)"},
        {"Languages:", "25 European languages (auto-detect)"},
        {"Memory:", "~1\u20132 GB"},
        {"Latency:", "< 100 ms"},
    };
    const auto& details = ModelSettingsViewModel::engineDetails();
    // The sizes must match before the loop indexes both lists with the same i.
    ASSERT_EQ(details.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(details[i].label, expected[i].first);
        EXPECT_EQ(details[i].value, expected[i].second);
    }
}

TEST(ModelSettingsViewModelTests, StatusFollowsTheEngineState) {
    AppState state;
    ModelSettingsViewModel model(state);
    EXPECT_EQ(model.statusColor(), ModelSettingsViewModel::StatusColor::red);
    EXPECT_EQ(model.statusText(), "Not loaded");
    EXPECT_FALSE(model.statusDetail().has_value());
    state.setIsEngineLoaded(true);
    EXPECT_EQ(model.statusColor(), ModelSettingsViewModel::StatusColor::green);
    EXPECT_EQ(model.statusText(), "Loaded");
}

// The load failure stays explained, whole, until a load succeeds; a refused dictation's
// status does not replace it, and other errors are not the engine's.
TEST(ModelSettingsViewModelTests, FailedLoadIsExplainedUntilALoadSucceeds) {
    AppState state;
    ModelSettingsViewModel model(state);
    // The 300 filler characters and the closing words would reveal any shortening of the message.
    const std::string failure = "Failed to load STT engine: " + std::string(300, 'x') + " the end";
    // A dictation error alone gives no detail, since the detail comes from the engine load error.
    state.setDictationStatus(DictationStatus::error("Transcription failed: something else"));
    EXPECT_FALSE(model.statusDetail().has_value());
    state.setEngineLoadError(failure);
    state.setDictationStatus(DictationStatus::error(failure));
    EXPECT_EQ(model.statusDetail(), failure);
    state.setDictationStatus(DictationStatus::error("STT engine is not loaded"));
    EXPECT_EQ(model.statusDetail(), failure);
    EXPECT_EQ(model.statusText(), "Not loaded");
    state.setIsEngineLoaded(true);
    EXPECT_FALSE(model.statusDetail().has_value());
}

// The share is cut down to a whole percent, not rounded, so 0.426 gives 42. Values outside 0 to 1
// are held to the ends: 1.7 shows 100 and -0.2 shows 0. NaN needs its own handling because
// comparisons with it are false and converting it to an integer is undefined.
TEST(ModelSettingsViewModelTests, StatusSaysHowFarALoadIs) {
    const std::tuple<double, bool, std::string> cases[] = {
        {0.0, true, "Downloading models: 0 %"},
        {0.426, true, "Downloading models: 42 %"},
        {0.73, false, "Loading models: 73 %"},
        {1.0, false, "Loading models: 100 %"},
        {1.7, true, "Downloading models: 100 %"},
        {-0.2, false, "Loading models: 0 %"},
        // A size the download never learnt: no number to show a share of.
        {std::nan(""), true, "Downloading models: 0 %"},
    };
    for (const auto& [fraction, downloading, text] : cases) {
        // A new state per case is needed, as the previous one ended with its engine marked loaded.
        AppState state;
        ModelSettingsViewModel model(state);
        state.setEngineLoadProgress({{fraction, downloading}});
        EXPECT_EQ(model.statusText(), text);
        EXPECT_EQ(model.statusColor(), ModelSettingsViewModel::StatusColor::red) << "not ready yet";
        // The progress is deliberately not reset here: "Loaded" must win even while a fraction is
        // still set.
        state.setIsEngineLoaded(true);
        EXPECT_EQ(model.statusText(), "Loaded");
    }
}

}  // namespace
}  // namespace quillora
