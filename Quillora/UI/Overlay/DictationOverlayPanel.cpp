/*
 * Hosts the overlay's card in a borderless window and keeps the window's size, position and
 * outline in step with it. place() sets the geometry and remembers the screen area and the bottom
 * edge; after that, a layout request leads through event() to refit() and then updateShape(). The
 * remembered bottom edge ties these together, so code that moves the window has to update it, as
 * dragging does. Without a compositor, a mask cuts away what lies around the card.
 */
#include "Quillora/UI/Overlay/DictationOverlayPanel.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>

#include "Quillora/UI/Overlay/DictationOverlayModel.hpp"
#include "Quillora/UI/Overlay/DictationOverlayView.hpp"

// After Qt: Xlib defines names (None, Status) that Qt uses too.
#include <X11/Xlib.h>

namespace quillora::ui {

namespace {

// Room around the card for its shadow (8 of blur, 4 downwards).
constexpr int sideMargin = (DictationOverlayModel::panelSize.width - DictationOverlayModel::contentWidth) / 2;
// With 8 of blur and 4 of offset the shadow reaches 4 above the card and 12 below it, so the top
// and bottom margins hold it without clipping.
constexpr int topMargin = 6;
constexpr int bottomMargin = 12;
constexpr int shadowBlur = 8;
constexpr int shadowOffset = 4;
constexpr double shadowOpacity = 0.2;

}  // namespace

DictationOverlayPanel::DictationOverlayPanel(AppState& appState)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint),
      view_(new DictationOverlayView(appState, this)) {
    setObjectName(QStringLiteral("dictationOverlayPanel"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(sideMargin, topMargin, sideMargin, bottomMargin);
    layout->addWidget(view_, 0, Qt::AlignHCenter | Qt::AlignVCenter);
    const Size size = fittingSize();
    // A new window stands at y 0, so its bottom edge equals its height until place() moves it.
    bottomEdge_ = size.height;
    resize(size.width, size.height);
    setShapedToCard(!compositorRunning());
}

bool DictationOverlayPanel::compositorRunning() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // Without an X11 connection there is no selection to ask about, and true leaves the window
    // unmasked.
    if (x11 == nullptr || x11->display() == nullptr) return true;
    Display* display = x11->display();
    // A compositing manager owns the selection "_NET_WM_CM_S<screen>" while it runs.
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    // False lets the server create a missing atom, so the answer rests on whether the selection
    // has an owner.
    const Atom selection = XInternAtom(display, name.c_str(), False);
    return selection != None && XGetSelectionOwner(display, selection) != None;
}

void DictationOverlayPanel::setShapedToCard(bool shaped) {
    shapedToCard_ = shaped;
    view_->setOpaque(shaped);
    updateShape();
}

void DictationOverlayPanel::updateShape() {
    if (!shapedToCard_) {
        clearMask();
        return;
    }
    // The layout places the card; make sure it has before reading where.
    if (layout() != nullptr) layout()->activate();
    QPainterPath card;
    card.addRoundedRect(QRectF(view_->geometry()), 12, 12);
    // A region is made of whole pixels, so the curve is flattened to integer points. The radius of
    // 12 has to match the one the card paints with.
    setMask(QRegion(card.toFillPolygon().toPolygon()));
}

// A card 100 high gives 100 + 6 + 12 = 118; a low card leaves the height at panelSize's.
Size DictationOverlayPanel::fittingSize() const {
    const int cardHeight = view_->hasHeightForWidth() ? view_->heightForWidth(DictationOverlayModel::contentWidth)
                                                      : view_->sizeHint().height();
    return {DictationOverlayModel::panelSize.width,
            std::max(DictationOverlayModel::panelSize.height, cardHeight + topMargin + bottomMargin)};
}

void DictationOverlayPanel::place(Point pointer, const Rect& screenArea) {
    screenArea_ = screenArea;
    const Size size = fittingSize();
    const Point origin = DictationOverlayModel::panelOrigin(pointer, size, screenArea);
    bottomEdge_ = origin.y + size.height;
    setGeometry(origin.x, origin.y, size.width, size.height);
    updateShape();
}

void DictationOverlayPanel::refit() {
    // The layout may already have stretched the window downwards to the card's new minimum;
    // the remembered bottom edge says where it belongs.
    const Size size = fittingSize();
    // With the bottom edge at 500 and a height grown from 90 to 118, the top moves from 410 to
    // 382.
    Point origin{x(), bottomEdge_ - size.height};
    if (screenArea_) origin = clampToArea(origin, size, *screenArea_);
    // Stops when nothing would change, since setGeometry() can bring on another layout request.
    if (origin.x == x() && origin.y == y() && size.width == width() && size.height == height()) return;
    bottomEdge_ = origin.y + size.height;
    setGeometry(origin.x, origin.y, size.width, size.height);
}

bool DictationOverlayPanel::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::LayoutRequest) {
        // Size first, then mask: the mask is cut from the card's position, which the resize can
        // change.
        refit();
        updateShape();
    }
    return handled;
}

void DictationOverlayPanel::paintEvent(QPaintEvent*) {
    // A soft shadow under the card: rings of fading black that add up to the shadow's opacity.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF card = QRectF(view_->geometry()).translated(0, shadowOffset);
    for (int step = shadowBlur; step >= 1; --step) {
        QPainterPath ring;
        ring.addRoundedRect(card.adjusted(-step, -step, step, step), 12 + step, 12 + step);
        // 255 * 0.2 / 8 is 6.375, cut to 6. The shapes are filled and nested, so the middle gets
        // all eight layers, about 48 of 255, and the rim just one.
        painter.fillPath(ring, QColor(0, 0, 0, static_cast<int>(255 * shadowOpacity / shadowBlur)));
    }
}

void DictationOverlayPanel::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // Keeps the grip point: a press at (130, 210) on a window at (100, 200) stores (30, 10), and a
    // pointer at (150, 215) then puts the window at (120, 205).
    dragOffset_ = event->globalPosition().toPoint() - pos();
    event->accept();
}

void DictationOverlayPanel::mouseMoveEvent(QMouseEvent* event) {
    if (!dragOffset_ || !(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
    move(event->globalPosition().toPoint() - *dragOffset_);
    // Without this the next refit() would pull the window back to the height it was dragged from.
    bottomEdge_ = y() + height();
    event->accept();
}

void DictationOverlayPanel::mouseReleaseEvent(QMouseEvent* event) {
    dragOffset_.reset();
    QWidget::mouseReleaseEvent(event);
}

}  // namespace quillora::ui
