/*
 * Pins down the starting values of AppState and when its change signals fire: the setters tested
 * stay silent if the value is the same, while adding words signals even for zero.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "Quillora/App/AppState.hpp"

namespace {

using quillora::AppState;
using quillora::DictationStatus;

TEST(AppState, StartsIdleWithNothingLoaded) {
    AppState state;
    EXPECT_EQ(state.dictationStatus(), DictationStatus::idle());
    EXPECT_FALSE(state.isEngineLoaded());
    EXPECT_EQ(state.wordsToday(), 0);
    EXPECT_EQ(state.currentLanguage(), "auto");
    EXPECT_EQ(state.audioLevel(), 0.0f);
    EXPECT_EQ(state.lastTranscription(), "");
    EXPECT_FALSE(state.errorMessage().has_value());
}

TEST(AppState, SettersNotifyOnlyOnRealChanges) {
    AppState state;
    QSignalSpy status(&state, &AppState::dictationStatusChanged);
    state.setDictationStatus(DictationStatus::idle());
    state.setDictationStatus(DictationStatus::error("a"));
    state.setDictationStatus(DictationStatus::error("a"));
    state.setDictationStatus(DictationStatus::error("b"));
    // Two of four calls count: idle is the starting status and the second "a" is a repeat, but "b"
    // differs from "a" although both are errors.
    EXPECT_EQ(status.count(), 2);

    QSignalSpy error(&state, &AppState::errorMessageChanged);
    state.setErrorMessage(std::nullopt);
    state.setErrorMessage("x");
    state.setErrorMessage("x");
    state.setErrorMessage(std::nullopt);
    // Setting "x" and clearing it count; clearing an empty message and repeating "x" do not.
    EXPECT_EQ(error.count(), 2);

    QSignalSpy level(&state, &AppState::audioLevelChanged);
    state.setAudioLevel(0);
    state.setAudioLevel(-12.5f);
    EXPECT_EQ(level.count(), 1);
}

TEST(AppState, AddingWordsAlwaysNotifies) {
    AppState state;
    QSignalSpy words(&state, &AppState::wordsTodayChanged);
    state.addWordsToday(0);
    state.addWordsToday(3);
    EXPECT_EQ(words.count(), 2);
    // The calls add up, 0 + 3, rather than replace the total.
    EXPECT_EQ(state.wordsToday(), 3);
}

}  // namespace
