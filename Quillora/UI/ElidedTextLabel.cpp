/*
 * Wraps a text to the width it is given and paints at most a fixed number of lines. layoutLines
 * does the wrapping for both heightForWidth and paintEvent, so the height asked of a layout
 * matches what is drawn. It keeps no cached lines: a change of text or font only has to announce
 * new geometry.
 */
#include "Quillora/UI/ElidedTextLabel.hpp"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>
#include <algorithm>

namespace quillora::ui {

// A limit of zero or less becomes one line. layoutLines compares its line count with the limit
// minus one, so a limit of 0 would never match and the text would run on uncut.
ElidedTextLabel::ElidedTextLabel(int maximumLines, QWidget* parent)
    : QWidget(parent), maximumLines_(std::max(1, maximumLines)) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ElidedTextLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

void ElidedTextLabel::setTextColor(const QColor& color) {
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, color);
    setPalette(palette);
}

QStringList ElidedTextLabel::layoutLines(int width) const {
    QStringList lines;
    if (text_.isEmpty() || width <= 0) return lines;
    const QFontMetrics metrics(font());
    // Line breaks in the text are spaces here: the label shows a run of prose.
    QString flat = text_;
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QTextLayout layout(flat, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        // With a limit of 2, the first line is appended whole; at the second, one line is already
        // stored, so everything from its start goes to elidedText, which leaves it unchanged if it
        // fits.
        if (lines.size() == maximumLines_ - 1) {
            // The last line takes the rest of the text and is cut with an ellipsis.
            lines.append(metrics.elidedText(flat.mid(line.textStart()).trimmed(), Qt::ElideRight, width));
            break;
        }
        lines.append(flat.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines;
}

int ElidedTextLabel::heightForWidth(int width) const {
    // An empty text or a width of zero yields no lines but still takes the height of one.
    const auto count = std::max<qsizetype>(1, layoutLines(width).size());
    return static_cast<int>(count) * QFontMetrics(font()).lineSpacing();
}

QSize ElidedTextLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    // A text 120 pixels wide asks for 121; one of 900 asks for 400 and the height of its wrapped
    // lines.
    const int width = std::min(metrics.horizontalAdvance(text_) + 1, 400);
    return {width, heightForWidth(std::max(width, 1))};
}

QSize ElidedTextLabel::minimumSizeHint() const {
    return {0, QFontMetrics(font()).lineSpacing()};
}

void ElidedTextLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::WindowText));
    const QFontMetrics metrics(font());
    // drawText takes the baseline, not the top, so the first line starts one ascent down.
    int y = metrics.ascent();
    for (const auto& line : layoutLines(width())) {
        painter.drawText(0, y, line);
        y += metrics.lineSpacing();
    }
}

void ElidedTextLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange) updateGeometry();
    QWidget::changeEvent(event);
}

}  // namespace quillora::ui
