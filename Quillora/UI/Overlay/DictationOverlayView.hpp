#pragma once
// The overlay's card: the status dot with its ripple and the status text, the level meter
// while listening, and the last completed dictation's text (two lines at most). It follows
// the application state as it changes.

#include <QWidget>

#include "Quillora/App/AppState.hpp"
#include "Quillora/UI/Overlay/DictationOverlayModel.hpp"

namespace quillora::ui {

class AudioLevelMeter;
class ElidedTextLabel;
class StatusIndicator;

class DictationOverlayView : public QWidget {
    Q_OBJECT

public:
    /// The state must outlive the view.
    explicit DictationOverlayView(AppState& appState, QWidget* parent = nullptr);

    /// Enough for an error message of a sentence or two; a longer one is cut with an ellipsis.
    static constexpr int maximumStatusLines = 4;

    const OverlayStatusContent& statusContent() const { return status_; }
    /// Whether the ring ripples now.
    bool isAnimating() const;

    StatusIndicator& indicator() { return *indicator_; }
    AudioLevelMeter& meter() { return *meter_; }
    /// The status text: the status's own text, over at most maximumStatusLines lines.
    ElidedTextLabel& statusText() { return *statusText_; }
    /// Paints the card solid instead of slightly see-through (for desktops without a compositor).
    void setOpaque(bool opaque) {
        opaque_ = opaque;
        update();
    }
    ElidedTextLabel& transcription() { return *transcription_; }

    /// Starts the ripple for listening and stops it for every other status.
    void updateAnimation(const DictationStatus& status);

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void applyStatus();
    void applyLevel();
    void applyTranscription();

    AppState& appState_;
    OverlayStatusContent status_;
    bool appeared_ = false;
    StatusIndicator* indicator_;
    ElidedTextLabel* statusText_;
    bool opaque_ = false;
    AudioLevelMeter* meter_;
    ElidedTextLabel* transcription_;
};

}  // namespace quillora::ui
