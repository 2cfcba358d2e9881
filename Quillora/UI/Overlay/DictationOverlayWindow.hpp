#pragma once
// The floating overlay shown while the user dictates. The dictation controller makes one
// when it starts, calls show() when a dictation begins and hide() when it ends. show()
// builds a fresh panel next to the pointer (20 to the right, its bottom edge 60 below, kept
// inside the visible area of the pointer's screen) and brings it to the front without
// taking the focus from the user's application; it does nothing while a panel is shown.
// hide() closes and frees the panel; it does nothing while none is shown.
//
// Use on the main thread only.

#include <functional>
#include <memory>

#include "Quillora/App/AppState.hpp"
#include "Quillora/UI/ScreenGeometry.hpp"

namespace quillora::ui {

class DictationOverlayPanel;

class DictationOverlayWindow {
public:
    /// Where the pointer is, in screen coordinates.
    using PointerLocation = std::function<Point()>;

    /// Stores the state (which must outlive this object); makes no panel. Without a pointer
    /// location, the desktop's pointer is read.
    explicit DictationOverlayWindow(AppState& appState, PointerLocation pointerLocation = {});
    ~DictationOverlayWindow();
    DictationOverlayWindow(const DictationOverlayWindow&) = delete;
    DictationOverlayWindow& operator=(const DictationOverlayWindow&) = delete;

    void show();
    void hide();

    /// The panel while it is shown; nullptr while hidden.
    DictationOverlayPanel* window() const { return window_.get(); }

private:
    AppState& appState_;
    PointerLocation pointerLocation_;
    std::unique_ptr<DictationOverlayPanel> window_;
};

}  // namespace quillora::ui
