/*
 * Paints a microphone entry by hand: hover tint first, then the check mark, then the elided name.
 * The owner decides the selection through setSelected(); a click only emits the button's signal
 * and leaves the mark alone. Hover and selection changes each schedule a repaint, as nothing else
 * would redraw the row.
 */
#include "Quillora/UI/MenuBar/MicrophoneRow.hpp"

#include <QPainter>

#include "Quillora/UI/MenuBar/MenuBarModel.hpp"
#include "Quillora/UI/SymbolImage.hpp"
#include "Quillora/UI/UiStyle.hpp"

namespace quillora::ui {

namespace {
constexpr int rowHorizontalPadding = 16;
constexpr int rowVerticalPadding = 4;
constexpr int checkSlotWidth = 12;
constexpr int spacing = 8;
}  // namespace

MicrophoneRow::MicrophoneRow(const QString& label, std::string uid, bool selected, QWidget* parent)
    : QAbstractButton(parent), uid_(std::move(uid)), selected_(selected) {
    setText(label);
    setFont(UiStyle::body());
    // Clicking a row leaves the keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void MicrophoneRow::setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    update();
}

// Reserves the check slot whether or not the row is selected, so selection never changes the size.
// A name 100 wide gives 16 * 2 + 12 + 8 + 100 = 152.
QSize MicrophoneRow::sizeHint() const {
    const QFontMetrics metrics(font());
    return {rowHorizontalPadding * 2 + checkSlotWidth + spacing + metrics.horizontalAdvance(text()),
            rowVerticalPadding * 2 + metrics.height()};
}

void MicrophoneRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (hovered_ && isEnabled()) {
        QColor hover = UiStyle::accent(palette());
        hover.setAlphaF(0.14);
        painter.fillRect(rect(), hover);
    }
    const QFontMetrics metrics(font());
    const int checkSize = QFontMetrics(UiStyle::caption()).height();
    const int x = rowHorizontalPadding;
    if (selected_) {
        const QPixmap check = SymbolImage::pixmap(MenuBarModel::checkmarkSymbolName, std::min(checkSize, 12),
                                                  UiStyle::primary(palette()), devicePixelRatioF());
        // Centring needs the logical size: at a pixel ratio of 2, a mark 12 wide holds 24 physical
        // pixels.
        const QSizeF logical = check.deviceIndependentSize();
        painter.drawPixmap(QPointF(x + (checkSlotWidth - logical.width()) / 2, (height() - logical.height()) / 2),
                           check);
    }
    painter.setPen(UiStyle::primary(palette()));
    painter.setFont(font());
    // The name starts after padding, slot and gap, at 16 + 12 + 8 = 36. A row 280 wide leaves 280
    // - 36 - 16 = 228 for it, and longer names end in an ellipsis.
    const QRect textArea(x + checkSlotWidth + spacing, 0, width() - x - checkSlotWidth - spacing - rowHorizontalPadding,
                         height());
    painter.drawText(textArea, Qt::AlignVCenter | Qt::AlignLeft,
                     metrics.elidedText(text(), Qt::ElideRight, textArea.width()));
}

void MicrophoneRow::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void MicrophoneRow::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

}  // namespace quillora::ui
