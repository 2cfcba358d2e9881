#pragma once
// The handful of text styles and colours every window of the application shares, derived
// from the desktop's own font and palette so the windows fit the user's theme.

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QPixmap>
#include <QString>

class QKeyEvent;
class QLabel;
class QWidget;

namespace quillora::ui {

struct UiStyle {
    // Text styles, relative to the desktop's body font.
    /// Whether a key press closes an ordinary window of the application: Escape, Ctrl+W, or
    /// the desktop's own close shortcut.
    static bool closesWindow(const QKeyEvent& event);

    static QFont body();
    static QFont headline();     // body size, bold
    static QFont caption();      // smaller than the body
    static QFont subheadline();  // between caption and body
    static QFont title();        // a window's large title
    static QFont withWeight(QFont font, QFont::Weight weight);

    // Foreground levels over the window's background.
    static QColor primary(const QPalette& palette);
    static QColor secondary(const QPalette& palette);
    static QColor tertiary(const QPalette& palette);
    static QColor quaternary(const QPalette& palette);  // faint fills behind badges
    static QColor accent(const QPalette& palette);

    // Named colours of dots, marks and tints.
    static QColor red();
    static QColor orange();
    static QColor yellow();
    static QColor green();
    static QColor gray();
    static QColor purple();

    /// "rgba(r, g, b, a)" for style sheets.
    static QString css(const QColor& color);

    /// A label with the given font and text colour.
    static QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);
    /// A filled circle 8 points across, for status dots, at the screen's pixel ratio.
    static QPixmap dot(const QColor& color, qreal devicePixelRatio);
    /// A thin horizontal rule with the given side and vertical margins.
    static QWidget* divider(int horizontalPadding, int verticalPadding = 0, QWidget* parent = nullptr);
};

}  // namespace quillora::ui
