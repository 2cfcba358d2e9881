/*
 * Provides a scrolling column of titled boxes for the settings panes to fill. A pane calls
 * addSection() for each group, adds rows to the layout it returns, and calls finish() once after
 * the last section.
 */
#include "Quillora/UI/Settings/SettingsForm.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Quillora/UI/UiStyle.hpp"

namespace quillora {

SettingsForm::SettingsForm(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    // The content follows the width of the viewport, so long captions wrap; this matters because
    // the horizontal scroll bar is off.
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(this);
    sections_ = new QVBoxLayout(content);
    sections_->setContentsMargins(20, 16, 20, 16);
    sections_->setSpacing(14);
    setWidget(content);
}

QVBoxLayout* SettingsForm::addSection(const QString& title) {
    auto* holder = new QWidget(widget());
    // The name carries the title, as in "section:Status", so a section can be found by it.
    holder->setObjectName(QStringLiteral("section:") + title);
    auto* outer = new QVBoxLayout(holder);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(6);

    auto* header = ui::UiStyle::label(title, ui::UiStyle::withWeight(ui::UiStyle::subheadline(), QFont::DemiBold),
                                      ui::UiStyle::secondary(palette()), holder);
    header->setContentsMargins(4, 0, 0, 0);
    outer->addWidget(header);

    auto* box = new QFrame(holder);
    box->setObjectName(QStringLiteral("sectionBox"));
    // The selector names the box by its object name. A rule for plain QFrame would also reach the
    // labels inside, since QLabel derives from QFrame.
    box->setStyleSheet(QStringLiteral("QFrame#sectionBox { background: %1; border-radius: 8px; }")
                           .arg(ui::UiStyle::css(ui::UiStyle::quaternary(palette()))));
    auto* rows = new QVBoxLayout(box);
    rows->setContentsMargins(12, 10, 12, 10);
    rows->setSpacing(8);
    outer->addWidget(box);

    sections_->addWidget(holder);
    return rows;
}

// The stretch takes the spare height below the sections. A section added afterwards would land
// beneath that gap.
void SettingsForm::finish() { sections_->addStretch(1); }

QWidget* SettingsForm::labeledRow(const QString& label, QWidget* content) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto* text = new QLabel(label, row);
    text->setFont(ui::UiStyle::body());
    layout->addWidget(text, 0, Qt::AlignVCenter);
    // Only the content has a stretch factor, so it gets the spare width while the label keeps its
    // natural size.
    layout->addWidget(content, 1, Qt::AlignVCenter);
    return row;
}

// Being static, it has no widget whose palette it could read, so the colour comes from a default
// QPalette.
QLabel* SettingsForm::caption(const QString& text, QWidget* parent) {
    auto* label = ui::UiStyle::label(text, ui::UiStyle::caption(), ui::UiStyle::secondary(QPalette()), parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace quillora
