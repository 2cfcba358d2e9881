/*
 * Pins down the overlay's presentation rules as plain values: what a status shows, how a level
 * fills the meter, when the transcription row appears and where the panel goes. The rules are
 * static functions of DictationOverlayModel, called directly without making a window, so a failure
 * here points to a rule and not to a widget.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Quillora/UI/Overlay/DictationOverlayModel.hpp"

namespace quillora::ui {
namespace {

TEST(DictationOverlayModelTests, StatusTextDotMeterAndRipple) {
    struct Case {
        DictationStatus status;
        OverlayStatusContent expected;
    };
    // The last flag of the expected content is given only in the error row; the other rows rely on
    // its default.
    const std::vector<Case> cases = {
        {DictationStatus::idle(), {"Ready", OverlayDotColor::gray, false, false}},
        {DictationStatus::listening(), {"Listening...", OverlayDotColor::red, true, true}},
        {DictationStatus::processing(), {"Processing...", OverlayDotColor::orange, false, false}},
        {DictationStatus::error("Transcription failed: timeout"),
         {"Transcription failed: timeout", OverlayDotColor::yellow, false, false, true}},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(DictationOverlayModel::status(item.status), item.expected) << item.expected.text;
    }
}

TEST(DictationOverlayModelTests, MeterFillIsLinearInDecibelsFromMinusSixtyToZero) {
    const float infinity = std::numeric_limits<float>::infinity();
    struct Case {
        float level;
        double fraction;
    };
    // The fraction is (level + 60) / 60 held to 0..1: -15 gives 45 / 60 = 0.75, while -80 and 3
    // stop at the ends.
    const std::vector<Case> cases = {
        {-80.0f, 0.0}, {-60.0f, 0.0}, {-30.0f, 0.5},      {-15.0f, 0.75}, {0.0f, 1.0},
        {3.0f, 1.0},   {-infinity, 0.0}, {infinity, 1.0}, {-0.0f, 1.0},
    };
    for (const auto& item : cases) {
        EXPECT_DOUBLE_EQ(DictationOverlayModel::levelFraction(item.level), item.fraction) << item.level;
    }
    // NaN compares false with every number, so what a clamp makes of it depends on the order of
    // its operands. It must come out as a full bar, not as NaN.
    EXPECT_DOUBLE_EQ(DictationOverlayModel::levelFraction(std::numeric_limits<float>::quiet_NaN()), 1.0);
    // Computed in double precision from the float level.
    EXPECT_DOUBLE_EQ(DictationOverlayModel::levelFraction(-20.1f), (static_cast<double>(-20.1f) + 60.0) / 60.0);
}

TEST(DictationOverlayModelTests, TranscriptionRowOnlyForText) {
    EXPECT_FALSE(DictationOverlayModel::showsTranscription(""));
    // Text is not trimmed first: a single space still counts as something to show.
    EXPECT_TRUE(DictationOverlayModel::showsTranscription(" "));
    EXPECT_TRUE(DictationOverlayModel::showsTranscription("Hello there."));
}

TEST(DictationOverlayModelTests, PanelSitsRightOfAndBelowThePointerAndStaysOnItsScreen) {
    const Size panel{280, 90};
    const Rect screen{0, 0, 1920, 1080};
    struct Case {
        const char* name;
        Point pointer;
        Rect area;
        Point expected;
    };
    // The left edge is pointer x + 20, then held inside the area. At x 1800 that is 1820, and 1820
    // + 280 passes 1920, so the panel moves back to 1920 - 280 = 1640. The area's own origin
    // counts too: on the second screen the limit is 1920 + 1280 - 280 = 2920.
    const std::vector<Case> cases = {
        // Bottom edge 60 below the pointer, so the top edge is 30 above it.
        {"middle of the screen", {500, 400}, screen, {520, 370}},
        {"near the right edge", {1800, 400}, screen, {1640, 370}},
        {"near the bottom edge", {500, 1070}, screen, {520, 990}},
        {"bottom-right corner", {1919, 1079}, screen, {1640, 990}},
        {"top-left corner", {0, 0}, screen, {20, 0}},
        {"second screen to the right", {2000, 500}, {1920, 0, 1280, 1024}, {2020, 470}},
        {"second screen, right edge", {3190, 500}, {1920, 0, 1280, 1024}, {2920, 470}},
        {"area below a top panel", {500, 10}, {0, 32, 1920, 1048}, {520, 32}},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(DictationOverlayModel::panelOrigin(item.pointer, panel, item.area), item.expected) << item.name;
    }
    // A taller panel keeps its bottom edge 60 below the pointer.
    EXPECT_EQ(DictationOverlayModel::panelOrigin({500, 400}, {280, 120}, screen), (Point{520, 340}));
    // A screen smaller than the panel shows its top-left part.
    EXPECT_EQ(DictationOverlayModel::panelOrigin({100, 50}, panel, {0, 0, 200, 60}), (Point{0, 0}));
}

}  // namespace
}  // namespace quillora::ui
