#include "Quillora/UI/Overlay/DictationOverlayModel.hpp"

#include <algorithm>
#include <cmath>

namespace quillora::ui {

OverlayStatusContent DictationOverlayModel::status(const DictationStatus& status) {
    switch (status.kind) {
        case DictationStatus::Kind::idle:
            return {"Ready", OverlayDotColor::gray, false, false};
        case DictationStatus::Kind::listening:
            return {"Listening...", OverlayDotColor::red, true, true};
        case DictationStatus::Kind::processing:
            return {"Processing...", OverlayDotColor::orange, false, false};
        case DictationStatus::Kind::error:
            return {status.message, OverlayDotColor::yellow, false, false, true};
    }
    return {"Ready", OverlayDotColor::gray, false, false};
}

double DictationOverlayModel::levelFraction(float level) {
    // A NaN level fails the comparison and counts as full, as a level of 0 dB would.
    if (!(level < 0.0f)) return 1.0;
    return (std::max(static_cast<double>(level), silentLevel) - silentLevel) / -silentLevel;
}

Point DictationOverlayModel::panelOrigin(Point pointer, Size panel, const Rect& screenArea) {
    // The offsets are given for a bottom-left origin with y growing upwards; on screen, with
    // y growing downwards, the bottom edge lies below the pointer and the top edge follows
    // from the panel's height.
    const Point wanted{pointer.x + pointerOffsetRight, pointer.y + pointerOffsetBelow - panel.height};
    return clampToArea(wanted, panel, screenArea);
}

}  // namespace quillora::ui
