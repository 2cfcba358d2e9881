#pragma once
// The overlay's input-level bar: a faint track and, over it, a bar running from green
// through yellow to red whose width is the level's fill fraction of the track. Each change
// of the fraction slides the bar there linearly over a tenth of a second.

#include <QWidget>

class QVariantAnimation;

namespace quillora::ui {

class AudioLevelMeter : public QWidget {
    Q_OBJECT

public:
    static constexpr int slideMilliseconds = 100;

    explicit AudioLevelMeter(float level = 0, QWidget* parent = nullptr);

    void setLevel(float level);
    float level() const { return level_; }
    /// Where the bar is going, and where it is now while it slides.
    double fraction() const { return fraction_; }
    double displayedFraction() const { return displayed_; }

    QSize sizeHint() const override { return {200, 6}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    float level_;
    double fraction_;
    double displayed_;
    QVariantAnimation* slide_;
};

}  // namespace quillora::ui
