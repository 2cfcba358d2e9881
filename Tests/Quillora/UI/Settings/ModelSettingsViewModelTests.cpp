#include "Quillora/UI/Settings/ModelSettingsViewModel.hpp"

#include <gtest/gtest.h>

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

TEST(ModelSettingsViewModelTests, FailedLoadIsExplainedOtherErrorsAreNot) {
    AppState state;
    ModelSettingsViewModel model(state);
    state.setDictationStatus(DictationStatus::error("Failed to load STT engine: no models folder"));
    EXPECT_EQ(model.statusDetail(), "Failed to load STT engine: no models folder");
    state.setDictationStatus(DictationStatus::error("STT engine is not loaded"));
    EXPECT_FALSE(model.statusDetail().has_value());
    state.setDictationStatus(DictationStatus::error("Failed to load STT engine: later"));
    state.setIsEngineLoaded(true);
    EXPECT_FALSE(model.statusDetail().has_value());
}

}  // namespace
}  // namespace quillora
