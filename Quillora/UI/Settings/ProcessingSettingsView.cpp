/*
 * Builds one checkbox with a caption for each entry of the view model's list and keeps the boxes
 * in step with the settings. A user's change goes through setOn() to the settings, and the
 * settings' change signals call render(), which reads every value back. The index in the list ties
 * a box to its setting, so switches_ must keep the list's order.
 */
#include "Quillora/UI/Settings/ProcessingSettingsView.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Quillora/UI/Settings/SettingsForm.hpp"

namespace quillora {

ProcessingSettingsView::ProcessingSettingsView(SettingsManager& settings, QWidget* parent)
    : QWidget(parent), model_(settings) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* form = new SettingsForm(this);
    outer->addWidget(form);

    QVBoxLayout* section = nullptr;
    std::string sectionTitle;
    const auto& toggles = ProcessingSettingsViewModel::toggles();
    for (std::size_t i = 0; i < toggles.size(); ++i) {
        // A section opens whenever the title changes: entries 0 to 2 share the first, and entry 3
        // opens the second. Entries of one section must therefore stand together in the list.
        if (!section || toggles[i].section != sectionTitle) {
            sectionTitle = toggles[i].section;
            section = form->addSection(QString::fromStdString(sectionTitle));
        }
        auto* toggle = new QCheckBox(QString::fromStdString(toggles[i].label));
        toggle->setObjectName(QStringLiteral("toggle%1").arg(i));
        section->addWidget(toggle);
        auto* caption = SettingsForm::caption(QString::fromStdString(toggles[i].caption));
        caption->setContentsMargins(22, 0, 0, 4);
        section->addWidget(caption);
        connect(toggle, &QCheckBox::toggled, this, [this, i](bool on) { model_.setOn(i, on); });
        switches_.push_back(toggle);
    }
    form->finish();

    for (auto changed : {&SettingsManager::fillerRemovalEnabledChanged, &SettingsManager::autoPunctuationEnabledChanged,
                         &SettingsManager::selfCorrectionEnabledChanged, &SettingsManager::volumeDuckingEnabledChanged}) {
        connect(&settings, changed, this, &ProcessingSettingsView::render);
    }
    render();
}

void ProcessingSettingsView::render() {
    for (std::size_t i = 0; i < switches_.size(); ++i) {
        // setChecked() would otherwise emit toggled and write the value just read back into the
        // settings.
        QSignalBlocker block(switches_[i]);
        switches_[i]->setChecked(model_.isOn(i));
    }
}

}  // namespace quillora
