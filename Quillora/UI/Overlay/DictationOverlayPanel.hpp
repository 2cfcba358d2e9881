#pragma once
// The floating window that carries the overlay's card: frameless, transparent around the
// card (which casts a soft shadow), above other windows, never taking the keyboard focus or
// activating the application, and draggable by its body. It is made 280 by 90 and grows
// when the card needs more height, keeping its bottom edge where it is and staying inside
// the screen area it was placed in.

#include <QPoint>
#include <QWidget>
#include <optional>

#include "Quillora/App/AppState.hpp"
#include "Quillora/UI/ScreenGeometry.hpp"

namespace quillora::ui {

class DictationOverlayView;

class DictationOverlayPanel : public QWidget {
    Q_OBJECT

public:
    /// The state must outlive the panel.
    explicit DictationOverlayPanel(AppState& appState);

    DictationOverlayView& view() { return *view_; }

    /// The panel's size for its content now: 280 wide, at least 90 high.
    Size fittingSize() const;
    /// Places the panel for the pointer, inside the given area, at its fitting size.
    void place(Point pointer, const Rect& screenArea);

    /// Whether a compositing manager runs on the panel's X11 screen, so that the window's
    /// transparent pixels show what lies beneath; assumed on other platforms.
    static bool compositorRunning();
    /// Cuts the window to the card's rounded shape (a mask, as without a compositor the
    /// transparent area shows black) and paints the card solid; false: the whole window,
    /// transparent around the card, with its shadow. Made true when no compositor runs.
    void setShapedToCard(bool shaped);
    bool isShapedToCard() const { return shapedToCard_; }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    /// Follows the card's height, keeping the bottom edge.
    void refit();
    /// The mask for the card where it is now (when shaped to it).
    void updateShape();

    DictationOverlayView* view_;
    std::optional<Rect> screenArea_;
    int bottomEdge_ = 0;  // one past the last row; kept when the height changes
    std::optional<QPoint> dragOffset_;
    bool shapedToCard_ = false;
};

}  // namespace quillora::ui
