#pragma once
// A text that wraps at word boundaries over at most a given number of lines; what does not
// fit ends in an ellipsis on the last line.

#include <QWidget>

namespace quillora::ui {

class ElidedTextLabel : public QWidget {
    Q_OBJECT

public:
    explicit ElidedTextLabel(int maximumLines, QWidget* parent = nullptr);

    void setText(const QString& text);
    const QString& text() const { return text_; }
    /// The lines shown at the current width, the last one elided when the text is cut.
    QStringList visibleLines() const { return layoutLines(width()); }
    void setTextColor(const QColor& color);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QStringList layoutLines(int width) const;

    int maximumLines_;
    QString text_;
};

}  // namespace quillora::ui
