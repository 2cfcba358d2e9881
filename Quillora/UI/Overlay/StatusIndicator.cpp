/*
 * Paints the status mark, either a dot with a ring or a warning triangle, and runs the ring's
 * ripple. A looping animation writes the eased position to progress_ and asks for a repaint;
 * ringScale() and ringOpacity() turn that position into what paintEvent() draws. The setters
 * return early when nothing changes, so repeated status updates cause no extra repaints and do not
 * restart a running ripple.
 */
#include "Quillora/UI/Overlay/StatusIndicator.hpp"

#include <QEasingCurve>
#include <QPainter>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "Quillora/UI/SymbolImage.hpp"

namespace quillora::ui {

namespace {

// Eased in and out: slow at both ends of each ripple.
QEasingCurve easeInOut() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    // The control points mirror each other, so the value is 0.5 at half the time.
    curve.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    return curve;
}

}  // namespace

StatusIndicator::StatusIndicator(QWidget* parent) : QWidget(parent), animation_(new QVariantAnimation(this)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    animation_->setDuration(pulseMilliseconds);
    animation_->setEasingCurve(easeInOut());
    animation_->setLoopCount(-1);  // forever, restarting from the dot's size each time
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        progress_ = value.toDouble();
        update();
    });
}

void StatusIndicator::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    update();
}

void StatusIndicator::setAnimating(bool animating) {
    if (animating == animating_) return;
    animating_ = animating;
    // Clears the old position, so a new ripple starts at the dot's size and not where the last one
    // stopped.
    progress_ = 0;
    if (animating_) {
        animation_->start();
    } else {
        animation_->stop();
    }
    update();
}

// Half way through, at progress 0.5, the scale is 1 + 0.5 * 0.5 = 1.25 and the opacity 0.5.
double StatusIndicator::ringScale() const { return animating_ ? 1.0 + (pulseScale - 1.0) * progress_ : 1.0; }

double StatusIndicator::ringOpacity() const { return animating_ ? 1.0 - progress_ : 1.0; }

QSize StatusIndicator::sizeHint() const {
    // 10 * 1.5 = 15, and the 2 added make 17: the pen is 2 wide, so half of it lies outside the
    // ring on either side.
    const int side = static_cast<int>(std::ceil(dotSize * pulseScale)) + 2;
    return {side, side};
}

void StatusIndicator::setWarning(bool warning) {
    if (warning == warning_) return;
    warning_ = warning;
    update();
}

void StatusIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (warning_) {
        // A filled triangle reads as a warning on any card, where a yellow dot on grey does not.
        const int side = std::min(width(), height());
        const QPixmap sign = SymbolImage::pixmap("exclamationmark.triangle.fill", side, color_, devicePixelRatioF());
        painter.drawPixmap(QPointF((width() - side) / 2.0, (height() - side) / 2.0), sign);
        // The triangle takes the place of dot and ring, even if the animation is running.
        return;
    }
    const QPointF centre = QRectF(rect()).center();
    const double radius = dotSize / 2.0;
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    painter.drawEllipse(centre, radius, radius);

    QColor ring = color_;
    ring.setAlphaF(0.5 * color_.alphaF());
    // Set after the dot is drawn, so just the ring fades. It multiplies the ring's own half
    // strength: at progress 0.5 the ring has a quarter of the dot's alpha.
    painter.setOpacity(ringOpacity());
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(ring, 2.0));
    const double ringRadius = radius * ringScale();
    painter.drawEllipse(centre, ringRadius, ringRadius);
}

}  // namespace quillora::ui
