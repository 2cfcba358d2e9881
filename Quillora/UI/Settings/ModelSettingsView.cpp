/*
 * Builds a pane with two sections, fixed facts about the engine and its live status, and keeps the
 * status current. The constructor creates the dot, text and detail labels once, and render()
 * refills them from the view model. Three change signals of the application state lead to that one
 * method, which reads everything afresh instead of taking a value from the signal.
 */
#include "Quillora/UI/Settings/ModelSettingsView.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Quillora/UI/Settings/SettingsForm.hpp"
#include "Quillora/UI/UiStyle.hpp"

namespace quillora {
namespace {

// The stretch takes the spare width, which pushes the value to the far edge. The row is made
// without a parent, so the caller must add it to a layout, which then adopts it.
QWidget* valueRow(const QString& label, QWidget* value) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(label, row));
    layout->addStretch(1);
    layout->addWidget(value);
    return row;
}

}  // namespace

ModelSettingsView::ModelSettingsView(AppState& appState, QWidget* parent) : QWidget(parent), model_(appState) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* form = new SettingsForm(this);
    outer->addWidget(form);

    auto* details = form->addSection(ModelSettingsViewModel::detailsSectionTitle);
    for (const auto& detail : ModelSettingsViewModel::engineDetails()) {
        auto* value = ui::UiStyle::label(qs(detail.value), ui::UiStyle::body(), ui::UiStyle::secondary(palette()));
        details->addWidget(valueRow(qs(detail.label), value));
    }

    auto* statusSection = form->addSection(ModelSettingsViewModel::statusSectionTitle);
    auto* status = new QWidget;
    auto* statusLayout = new QHBoxLayout(status);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(6);
    dot_ = new QLabel(status);
    dot_->setObjectName(QStringLiteral("statusDot"));
    status_ = new QLabel(status);
    status_->setObjectName(QStringLiteral("statusText"));
    statusLayout->addWidget(dot_, 0, Qt::AlignVCenter);
    statusLayout->addWidget(status_, 0, Qt::AlignVCenter);
    statusSection->addWidget(valueRow(ModelSettingsViewModel::engineLabel, status));
    detail_ = SettingsForm::caption({});
    detail_->setObjectName(QStringLiteral("statusDetail"));
    // The whole reason, to read and to copy into a report.
    detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusSection->addWidget(detail_);
    form->finish();

    // render() writes through dot_, status_ and detail_, which have no initial value, so the
    // connections and the first call come after all three exist.
    connect(&appState, &AppState::isEngineLoadedChanged, this, &ModelSettingsView::render);
    connect(&appState, &AppState::engineLoadErrorChanged, this, &ModelSettingsView::render);
    connect(&appState, &AppState::engineLoadProgressChanged, this, &ModelSettingsView::render);
    render();
}

void ModelSettingsView::render() {
    // Progress does not change the colour: with a load at 42 % the dot stays red while the text
    // beside it shows the progress.
    const bool green = model_.statusColor() == ModelSettingsViewModel::StatusColor::green;
    dot_->setPixmap(ui::UiStyle::dot(green ? ui::UiStyle::green() : ui::UiStyle::red(), devicePixelRatioF()));
    dot_->setProperty("statusColor", green ? QStringLiteral("green") : QStringLiteral("red"));
    status_->setText(qs(model_.statusText()));
    auto detail = model_.statusDetail();
    detail_->setText(detail ? qs(*detail) : QString());
    // Hidden rather than left empty, so that the layout reserves no row for it when there is no
    // reason to show.
    detail_->setVisible(detail.has_value());
}

}  // namespace quillora
