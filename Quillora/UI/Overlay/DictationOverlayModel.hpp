#pragma once
// What the dictation overlay shows for the application's state, and where it opens: the
// status text and dot colour, whether the level meter and the ripple run, how full the
// meter is, and the panel's place next to the pointer.

#include <string>
#include <string_view>

#include "Quillora/App/AppState.hpp"
#include "Quillora/UI/ScreenGeometry.hpp"

namespace quillora::ui {

enum class OverlayDotColor { gray, red, orange, yellow };

struct OverlayStatusContent {
    std::string text;
    OverlayDotColor dotColor = OverlayDotColor::gray;
    bool showsLevelMeter = false;  // only while listening
    bool pulses = false;           // the ring ripples only while listening
    bool warning = false;          // a warning sign instead of the dot: an error

    bool operator==(const OverlayStatusContent&) const = default;
};

struct DictationOverlayModel {
    /// The panel as it is made; it grows taller when its content needs more room.
    static constexpr Size panelSize{280, 90};
    static constexpr int contentWidth = 260;
    /// Where the panel sits relative to the pointer: its left edge this far to the right,
    /// its bottom edge this far below.
    static constexpr int pointerOffsetRight = 20;
    static constexpr int pointerOffsetBelow = 60;
    /// Levels at or below this many dB show an empty meter; 0 dB and above a full one.
    static constexpr double silentLevel = -60.0;

    static OverlayStatusContent status(const DictationStatus& status);

    /// The meter's fill fraction for a level in dBFS: 0 at -60 dB and below (minus infinity
    /// included), 1 at 0 dB and above, linear in decibels between; a level that is not a
    /// number gives 1.
    static double levelFraction(float level);

    /// Whether the last transcription has a row.
    static bool showsTranscription(const std::string& lastTranscription) { return !lastTranscription.empty(); }

    /// The panel's top-left corner for a pointer position: 20 to the right of the pointer
    /// with the bottom edge 60 below it, moved inside the visible area of the pointer's
    /// screen when it would stick out.
    static Point panelOrigin(Point pointer, Size panel, const Rect& screenArea);
};

}  // namespace quillora::ui
