/*
 * Paints a menu row by hand on top of QAbstractButton, which supplies the click handling and the
 * enabled state. The enter and leave events set a hover flag and ask for a repaint, and paintEvent
 * reads it. sizeHint and paintEvent share the spacing constants, so a change to the layout in one
 * has to be matched in the other.
 */
#include "Quillora/UI/MenuBar/MenuActionButton.hpp"

#include <QPainter>

#include "Quillora/UI/SymbolImage.hpp"
#include "Quillora/UI/UiStyle.hpp"

namespace quillora::ui {

namespace {
constexpr int horizontalPadding = 16;
constexpr int verticalPadding = 6;
constexpr int symbolSpacing = 8;
}  // namespace

MenuActionButton::MenuActionButton(const QString& title, std::string symbolName, const QString& shortcutText,
                                   QWidget* parent)
    : QAbstractButton(parent), symbolName_(std::move(symbolName)), shortcutText_(shortcutText) {
    setText(title);
    setFont(UiStyle::body());
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize MenuActionButton::sizeHint() const {
    const QFontMetrics metrics(font());
    // Reserves the full font height for the symbol, though it is painted 2 pixels smaller. With a
    // font height of 17 and a title of 100, the hint is 157 wide; painting starts the title at 39
    // and ends it at 141, leaving it 102.
    int width = horizontalPadding * 2 + metrics.height() + symbolSpacing + metrics.horizontalAdvance(text());
    if (!shortcutText_.isEmpty()) width += 16 + QFontMetrics(UiStyle::caption()).horizontalAdvance(shortcutText_);
    return {width, verticalPadding * 2 + metrics.height()};
}

void MenuActionButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The opacity holds for everything drawn after it, so symbol, title and shortcut fade
    // together.
    if (!isEnabled()) painter.setOpacity(0.4);
    if (hovered_ && isEnabled()) {
        QColor hover = UiStyle::accent(palette());
        hover.setAlphaF(0.14);
        painter.fillRect(rect(), hover);
    }
    const QFontMetrics metrics(font());
    const int symbolSize = metrics.height() - 2;
    const QColor foreground = UiStyle::primary(palette());
    const QPixmap symbol = SymbolImage::pixmap(symbolName_, symbolSize, foreground, devicePixelRatioF());
    painter.drawPixmap(QPointF(horizontalPadding, (height() - symbolSize) / 2.0), symbol);

    int textLeft = horizontalPadding + symbolSize + symbolSpacing;
    int textRight = width() - horizontalPadding;
    // The shortcut is placed first, at its full width from the right edge; the title gets what
    // remains and is elided there.
    if (!shortcutText_.isEmpty()) {
        const QFont caption = UiStyle::caption();
        const int hintWidth = QFontMetrics(caption).horizontalAdvance(shortcutText_);
        painter.setFont(caption);
        painter.setPen(UiStyle::tertiary(palette()));
        painter.drawText(QRect(textRight - hintWidth, 0, hintWidth, height()), Qt::AlignVCenter | Qt::AlignRight,
                         shortcutText_);
        textRight -= hintWidth + 8;
    }
    painter.setFont(font());
    painter.setPen(foreground);
    // In a very narrow row the shortcut can push the right edge past the left one; the width then
    // stops at zero.
    const QRect textArea(textLeft, 0, std::max(0, textRight - textLeft), height());
    painter.drawText(textArea, Qt::AlignVCenter | Qt::AlignLeft,
                     metrics.elidedText(text(), Qt::ElideRight, textArea.width()));
}

void MenuActionButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void MenuActionButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

}  // namespace quillora::ui
