/*
 * Draws a level bar whose length slides towards the newest level. setLevel() turns the level into
 * a target fraction and starts the animation, which moves displayed_ and schedules a repaint at
 * each step; painting reads only displayed_. The first level appears at once, without a slide.
 */
#include "Quillora/UI/Overlay/AudioLevelMeter.hpp"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <cmath>

#include "Quillora/UI/Overlay/DictationOverlayModel.hpp"
#include "Quillora/UI/UiStyle.hpp"

namespace quillora::ui {

AudioLevelMeter::AudioLevelMeter(float level, QWidget* parent)
    : QWidget(parent),
      level_(level),
      fraction_(DictationOverlayModel::levelFraction(level)),
      displayed_(fraction_),
      slide_(new QVariantAnimation(this)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(6);
    slide_->setDuration(slideMilliseconds);
    slide_->setEasingCurve(QEasingCurve::Linear);
    connect(slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        displayed_ = value.toDouble();
        update();
    });
}

void AudioLevelMeter::setLevel(float level) {
    level_ = level;
    const double fraction = DictationOverlayModel::levelFraction(level);
    // Levels that map to the same fraction, such as -70 and -60, leave a running slide
    // undisturbed.
    if (fraction == fraction_) return;
    fraction_ = fraction;
    slide_->stop();
    // Starting from the displayed position, not the old target, keeps the bar from jumping when a
    // new level arrives in mid-slide.
    slide_->setStartValue(displayed_);
    slide_->setEndValue(fraction_);
    slide_->start();
}

void AudioLevelMeter::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = QRectF(rect());
    const double radius = area.height() / 2.0;

    QColor track = UiStyle::gray();
    track.setAlphaF(0.2);
    QPainterPath trackShape;
    trackShape.addRoundedRect(area, radius, radius);
    painter.fillPath(trackShape, track);

    const double barWidth = area.width() * std::clamp(displayed_, 0.0, 1.0);
    if (barWidth <= 0) return;
    const QRectF bar(area.left(), area.top(), barWidth, area.height());
    // The gradient spans the bar itself, so even a short bar runs from green to red.
    QLinearGradient gradient(bar.topLeft(), bar.topRight());
    gradient.setColorAt(0.0, UiStyle::green());
    gradient.setColorAt(0.5, UiStyle::yellow());
    gradient.setColorAt(1.0, UiStyle::red());
    QPainterPath barShape;
    // The horizontal radius is limited to half the bar's width: at height 6 the radius is 3, but a
    // bar 4 wide gets 2.
    barShape.addRoundedRect(bar, std::min(radius, barWidth / 2.0), radius);
    painter.fillPath(barShape, gradient);
}

}  // namespace quillora::ui
