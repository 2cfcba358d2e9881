/*
 * Builds the card's widgets and keeps them equal to the application state. The constructor lays
 * them out, connects the state's change signals to the apply methods and runs two of these once
 * for the starting values. Each apply method reads the state afresh and lets DictationOverlayModel
 * decide what is shown. The ripple is handled apart from the rest: it waits for the first show
 * event and follows status changes from then on.
 */
#include "Quillora/UI/Overlay/DictationOverlayView.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Quillora/UI/ElidedTextLabel.hpp"
#include "Quillora/UI/Overlay/AudioLevelMeter.hpp"
#include "Quillora/UI/Overlay/StatusIndicator.hpp"
#include "Quillora/UI/UiStyle.hpp"

namespace quillora::ui {

namespace {

QColor dotColor(OverlayDotColor color) {
    switch (color) {
        case OverlayDotColor::gray:
            return UiStyle::gray();
        case OverlayDotColor::red:
            return UiStyle::red();
        case OverlayDotColor::orange:
            return UiStyle::orange();
        case OverlayDotColor::yellow:
            return UiStyle::yellow();
    }
    // Reached just for a value outside the enumerators; the switch has no default, so compilers
    // can warn when a new colour is left out.
    return UiStyle::gray();
}

}  // namespace

DictationOverlayView::DictationOverlayView(AppState& appState, QWidget* parent)
    : QWidget(parent),
      appState_(appState),
      indicator_(new StatusIndicator(this)),
      statusText_(new ElidedTextLabel(maximumStatusLines, this)),
      meter_(new AudioLevelMeter(appState.audioLevel(), this)),
      transcription_(new ElidedTextLabel(2, this)) {
    setObjectName(QStringLiteral("dictationOverlayView"));
    // The fixed width makes the wrapped text's height predictable; the panel asks heightForWidth()
    // for this same width.
    setFixedWidth(DictationOverlayModel::contentWidth);
    statusText_->setObjectName(QStringLiteral("statusText"));
    statusText_->setFont(UiStyle::withWeight(UiStyle::body(), QFont::Medium));
    statusText_->setTextColor(UiStyle::primary(palette()));
    meter_->setObjectName(QStringLiteral("levelMeter"));
    transcription_->setObjectName(QStringLiteral("transcription"));
    QFont caption = UiStyle::caption();
    caption.setItalic(true);
    transcription_->setFont(caption);
    transcription_->setTextColor(UiStyle::secondary(palette()));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(8);
    auto* statusRow = new QHBoxLayout();
    statusRow->setSpacing(8);
    statusRow->addWidget(indicator_, 0, Qt::AlignVCenter);
    // A long error message wraps inside the card instead of running past its edge, and one
    // of several hundred characters ends in an ellipsis instead of making the card taller
    // than the screen.
    statusRow->addWidget(statusText_, 1, Qt::AlignVCenter);
    layout->addLayout(statusRow);
    layout->addWidget(meter_);
    layout->addWidget(transcription_);

    // With this view as the context object, the connections end when it is destroyed, even if the
    // state lives on.
    connect(&appState_, &AppState::dictationStatusChanged, this, [this] {
        applyStatus();
        // The first value is taken when the view appears; later changes restart or stop the ripple.
        if (appeared_) updateAnimation(appState_.dictationStatus());
    });
    connect(&appState_, &AppState::audioLevelChanged, this, &DictationOverlayView::applyLevel);
    connect(&appState_, &AppState::lastTranscriptionChanged, this, &DictationOverlayView::applyTranscription);
    applyStatus();
    applyTranscription();
}

bool DictationOverlayView::isAnimating() const { return indicator_->isAnimating(); }

void DictationOverlayView::updateAnimation(const DictationStatus& status) {
    // Depends on the status passed in, not on status_, so it gives the right result whether or not
    // applyStatus() has run.
    indicator_->setAnimating(DictationOverlayModel::status(status).pulses);
}

void DictationOverlayView::applyStatus() {
    status_ = DictationOverlayModel::status(appState_.dictationStatus());
    statusText_->setText(QString::fromStdString(status_.text));
    indicator_->setColor(dotColor(status_.dotColor));
    indicator_->setWarning(status_.warning);
    // Hidden widgets take no room in the layout, so showing or hiding the meter changes the card's
    // height and sends the panel a layout request, which refits it. The transcription works the
    // same way.
    meter_->setVisible(status_.showsLevelMeter);
}

void DictationOverlayView::applyLevel() { meter_->setLevel(appState_.audioLevel()); }

void DictationOverlayView::applyTranscription() {
    const std::string& text = appState_.lastTranscription();
    transcription_->setText(QString::fromStdString(text));
    transcription_->setVisible(DictationOverlayModel::showsTranscription(text));
}

void DictationOverlayView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Later shows leave the ripple alone, because from the first one on the status signal drives
    // it. A status that changed before that is not lost, as the current one is read below.
    if (appeared_) return;
    appeared_ = true;
    updateAnimation(appState_.dictationStatus());
}

void DictationOverlayView::paintEvent(QPaintEvent*) {
    // A light, slightly see-through card; the panel paints its shadow.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor material = palette().color(QPalette::Window);
    // See-through only where a compositor blends it; without one the card is solid.
    material.setAlphaF(opaque_ ? 1.0 : 0.92);
    QPainterPath shape;
    // The panel's mask and shadow use the same radius of 12, so the three must change together.
    shape.addRoundedRect(QRectF(rect()), 12, 12);
    painter.fillPath(shape, material);
    QColor edge = UiStyle::primary(palette());
    edge.setAlphaF(0.08);
    painter.setPen(QPen(edge, 1));
    // The painter has no brush set, so this strokes the outline without filling again. The path
    // runs along the widget's border, where the outer half of the line is clipped.
    painter.drawPath(shape);
}

}  // namespace quillora::ui
