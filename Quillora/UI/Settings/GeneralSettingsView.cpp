/*
 * Builds the general pane and ties its check box and language picker to the view model. The user's
 * changes go to the model, which stores them in the settings; the settings' change signals and the
 * check box's own handler call render(), which brings the widgets back in line with the stored
 * values.
 */
#include "Quillora/UI/Settings/GeneralSettingsView.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Quillora/UI/Settings/SettingsForm.hpp"
#include "Quillora/UI/UiStyle.hpp"

namespace quillora {

GeneralSettingsView::GeneralSettingsView(SettingsManager& settings, QWidget* parent)
    : QWidget(parent), model_(settings) {
    build(settings);
}

// An empty `registerLoginItem` makes the model use the real registration.
GeneralSettingsView::GeneralSettingsView(SettingsManager& settings,
                                         GeneralSettingsViewModel::LoginItemRegistration registerLoginItem,
                                         std::string localeIdentifier, QWidget* parent)
    : QWidget(parent), model_(settings, std::move(registerLoginItem), std::move(localeIdentifier)) {
    build(settings);
}

void GeneralSettingsView::build(SettingsManager& settings) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* form = new SettingsForm(this);
    outer->addWidget(form);

    auto* startup = form->addSection(GeneralSettingsViewModel::startupSectionTitle);
    launchAtLogin_ = new QCheckBox(GeneralSettingsViewModel::launchAtLoginTitle);
    launchAtLogin_->setObjectName(QStringLiteral("launchAtLogin"));
    startup->addWidget(launchAtLogin_);
    loginItemError_ = ui::UiStyle::label({}, ui::UiStyle::caption(), ui::UiStyle::red());
    loginItemError_->setObjectName(QStringLiteral("loginItemError"));
    loginItemError_->setWordWrap(true);
    startup->addWidget(loginItemError_);
    // The model stores the value before it registers the login item, so a render() caused by the
    // settings signal may still show the previous error. This one runs after the registration's
    // result is known.
    connect(launchAtLogin_, &QCheckBox::toggled, this, [this](bool on) {
        model_.setLaunchAtLogin(on);
        render();
    });

    auto* language = form->addSection(GeneralSettingsViewModel::languageSectionTitle);
    language_ = new QComboBox;
    language_->setObjectName(QStringLiteral("defaultLanguage"));
    // Items are added in the model's order, so a picker index is also an index into
    // languageOptions(); chooseLanguage() and selectedLanguageIndex() rely on that.
    for (const auto& option : model_.languageOptions()) {
        language_->addItem(QString::fromStdString(option.title), QString::fromStdString(option.tag));
    }
    language->addWidget(SettingsForm::labeledRow(GeneralSettingsViewModel::languagePickerLabel, language_));
    language->addWidget(SettingsForm::caption(GeneralSettingsViewModel::languageCaption));
    // activated is sent for the user's choice and not for setCurrentIndex(), so it never reports
    // what render() sets.
    connect(language_, &QComboBox::activated, this, [this](int index) { model_.chooseLanguage(index); });

    form->finish();

    connect(&settings, &SettingsManager::launchAtLoginChanged, this, &GeneralSettingsView::render);
    connect(&settings, &SettingsManager::defaultLanguageChanged, this, &GeneralSettingsView::render);
    render();
}

void GeneralSettingsView::render() {
    {
        // setChecked() emits toggled when the state changes, which would run the handler and enter
        // render() again.
        QSignalBlocker block(launchAtLogin_);
        launchAtLogin_->setChecked(model_.launchAtLogin());
    }
    const auto& error = model_.loginItemError();
    loginItemError_->setText(error ? QString::fromStdString(*error) : QString());
    loginItemError_->setVisible(error.has_value());
    QSignalBlocker block(language_);
    // The index is -1 when the stored language is not among the options, which leaves the picker
    // with nothing selected.
    language_->setCurrentIndex(model_.selectedLanguageIndex());
}

}  // namespace quillora
