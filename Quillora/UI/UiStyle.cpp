/*
 * Derives the shared fonts and text colours from the application font and a given palette, and
 * builds small widgets and pixmaps from them. The text styles are multiples of body(), and the
 * fainter foreground levels are primary() at a lower opacity, so both follow the desktop theme.
 * The named colours are fixed and do not.
 */
#include "Quillora/UI/UiStyle.hpp"

#include <QKeyEvent>
#include <QKeySequence>

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

namespace quillora::ui {

namespace {

QFont scaled(double factor) {
    QFont font = QApplication::font();
    if (font.pointSizeF() > 0) {
        font.setPointSizeF(font.pointSizeF() * factor);
    } else {
        font.setPixelSize(std::max(1, static_cast<int>(font.pixelSize() * factor + 0.5)));
    }
    return font;
}

QColor withAlpha(QColor color, double alpha) {
    // Replaces the opacity rather than multiplying it, so a translucent palette colour loses its
    // own alpha.
    color.setAlphaF(alpha);
    return color;
}

}  // namespace

QFont UiStyle::body() { return scaled(1.0); }
QFont UiStyle::headline() { return withWeight(body(), QFont::Bold); }
QFont UiStyle::caption() { return scaled(0.85); }
QFont UiStyle::subheadline() { return scaled(0.92); }
QFont UiStyle::title() { return scaled(1.8); }

QFont UiStyle::withWeight(QFont font, QFont::Weight weight) {
    font.setWeight(weight);
    return font;
}

QColor UiStyle::primary(const QPalette& palette) { return palette.color(QPalette::WindowText); }
QColor UiStyle::secondary(const QPalette& palette) { return withAlpha(primary(palette), 0.62); }
QColor UiStyle::tertiary(const QPalette& palette) { return withAlpha(primary(palette), 0.42); }
QColor UiStyle::quaternary(const QPalette& palette) { return withAlpha(primary(palette), 0.10); }
QColor UiStyle::accent(const QPalette& palette) { return palette.color(QPalette::Highlight); }

QColor UiStyle::red() { return QColor(235, 64, 52); }
QColor UiStyle::orange() { return QColor(245, 146, 27); }
QColor UiStyle::yellow() { return QColor(242, 201, 31); }
QColor UiStyle::green() { return QColor(52, 184, 87); }
QColor UiStyle::gray() { return QColor(142, 142, 147); }
QColor UiStyle::purple() { return QColor(150, 82, 214); }

// Alpha is written from 0 to 255, as Qt style sheets take it, not as a fraction: red() at alpha
// 128 gives "rgba(235, 64, 52, 128)".
QString UiStyle::css(const QColor& color) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

QLabel* UiStyle::label(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
    auto* result = new QLabel(parent);
    // These labels show messages, names and settings that come from outside (an engine's
    // error, a stored language code): a '<' in them is a character, not the start of markup.
    result->setTextFormat(Qt::PlainText);
    result->setText(text);
    result->setFont(font);
    // Changes one role in a copy of the label's palette, so the other roles stay as they were.
    QPalette palette = result->palette();
    palette.setColor(QPalette::WindowText, color);
    result->setPalette(palette);
    return result;
}

QPixmap UiStyle::dot(const QColor& color, qreal devicePixelRatio) {
    const int size = 8;
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    // Set before the painter starts, so drawing uses logical units: at ratio 2 the pixmap has
    // 16x16 pixels and the 8-unit circle still fills it.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(0, 0, size, size));
    return pixmap;
}

QWidget* UiStyle::divider(int horizontalPadding, int verticalPadding, QWidget* parent) {
    // The margins belong to the holder, so a caller places one widget. The holder owns the layout
    // and line; without a parent, the caller owns the holder.
    auto* holder = new QWidget(parent);
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(horizontalPadding, verticalPadding, horizontalPadding, verticalPadding);
    auto* line = new QFrame(holder);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    QPalette palette = line->palette();
    // A plain HLine frame is drawn in WindowText, so fading that role fades the rule.
    palette.setColor(QPalette::WindowText, withAlpha(primary(palette), 0.15));
    line->setPalette(palette);
    layout->addWidget(line);
    return holder;
}

bool UiStyle::closesWindow(const QKeyEvent& event) {
    // The keypad flag is dropped before the exact comparison below; any other extra modifier, as
    // in Ctrl+Shift+W, still fails the first two tests.
    const auto modifiers = event.modifiers() & ~Qt::KeypadModifier;
    if (event.key() == Qt::Key_Escape && modifiers == Qt::NoModifier) return true;
    if (event.key() == Qt::Key_W && modifiers == Qt::ControlModifier) return true;
    return event.matches(QKeySequence::Close);
}

}  // namespace quillora::ui
