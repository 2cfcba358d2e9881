#pragma once
// The overlay's status dot with a ring over it. While animating, the ring grows from the
// dot's size to one and a half times it while fading out, eased in and out over one second,
// then starts again; otherwise it stands still at the dot's size, half as strong as the dot.

#include <QColor>
#include <QWidget>

class QVariantAnimation;

namespace quillora::ui {

class StatusIndicator : public QWidget {
    Q_OBJECT

public:
    static constexpr int dotSize = 10;
    static constexpr int pulseMilliseconds = 1000;
    static constexpr double pulseScale = 1.5;

    explicit StatusIndicator(QWidget* parent = nullptr);

    void setColor(const QColor& color);
    const QColor& color() const { return color_; }

    /// A warning sign in the colour instead of the dot (true), or the dot (false).
    void setWarning(bool warning);
    bool showsWarning() const { return warning_; }

    /// Starts the ripple (true) or stops it at once (false).
    void setAnimating(bool animating);
    bool isAnimating() const { return animating_; }

    /// The ring's scale and opacity now.
    double ringScale() const;
    double ringOpacity() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
    bool animating_ = false;
    bool warning_ = false;
    double progress_ = 0;  // eased position in the current ripple, 0 to 1
    QVariantAnimation* animation_;
};

}  // namespace quillora::ui
