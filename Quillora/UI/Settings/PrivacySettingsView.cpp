/*
 * Lays out the privacy statements and two removal buttons, and runs the confirmation between a
 * click and the removal. A click records the request in the view model, and showAlert() then
 * builds a message box from that request. The box's finished signal confirms or cancels in the
 * view model, and render() shows or hides the error line from the result. The request must be
 * recorded before showAlert(), which takes its texts from it.
 */
#include "Quillora/UI/Settings/PrivacySettingsView.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "Quillora/UI/Settings/SettingsForm.hpp"
#include "Quillora/UI/SymbolImage.hpp"
#include "Quillora/UI/UiStyle.hpp"

namespace quillora {
namespace {

// The icon is drawn at 18 in a column fixed at 24, so the titles of all rows start at the same
// edge whatever the width of the symbol.
QWidget* privacyRow(const PrivacySettingsViewModel::Row& content, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 2, 0, 2);
    layout->setSpacing(12);
    auto* icon = new QLabel(row);
    icon->setPixmap(ui::SymbolImage::pixmap(content.icon, 18, ui::UiStyle::secondary(row->palette()),
                                            row->devicePixelRatioF()));
    icon->setFixedWidth(24);
    icon->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(ui::UiStyle::label(qs(content.title), ui::UiStyle::body(), ui::UiStyle::primary(row->palette()), row));
    auto* detail = ui::UiStyle::label(qs(content.detail), ui::UiStyle::caption(), ui::UiStyle::secondary(row->palette()), row);
    detail->setWordWrap(true);
    texts->addWidget(detail);
    // The stretch of 1 gives the texts all the width beside the icon, which the wrapped detail
    // needs to break its lines well.
    layout->addLayout(texts, 1);
    return row;
}

QPushButton* destructiveButton(const QString& title, const QString& name, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setObjectName(name);
    // Without this, a button inside a QDialog could become the one that Enter presses, a poor fit
    // for a removal.
    button->setAutoDefault(false);
    // Changes a copy of the button's own palette, so the other colours stay as they were and only
    // the text turns red.
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, ui::UiStyle::red());
    button->setPalette(palette);
    return button;
}

}  // namespace

PrivacySettingsView::PrivacySettingsView(std::shared_ptr<AppDatabase> database, QWidget* parent)
    : QWidget(parent), model_(std::move(database)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* form = new SettingsForm(this);
    outer->addWidget(form);

    for (const auto& section : PrivacySettingsViewModel::sections()) {
        auto* rows = form->addSection(qs(section.title));
        for (const auto& row : section.rows) rows->addWidget(privacyRow(row, this));
    }

    auto* clear = form->addSection(PrivacySettingsViewModel::clearSectionTitle);
    auto* buttons = new QWidget;
    auto* buttonsLayout = new QHBoxLayout(buttons);
    buttonsLayout->setContentsMargins(0, 0, 0, 0);
    auto* clearStats = destructiveButton(PrivacySettingsViewModel::clearStatsTitle, QStringLiteral("clearStatsButton"), buttons);
    auto* clearDictionary =
        destructiveButton(PrivacySettingsViewModel::clearDictionaryTitle, QStringLiteral("clearDictionaryButton"), buttons);
    buttonsLayout->addWidget(clearStats);
    buttonsLayout->addStretch(1);
    buttonsLayout->addWidget(clearDictionary);
    clear->addWidget(buttons);
    error_ = ui::UiStyle::label({}, ui::UiStyle::caption(), ui::UiStyle::red(), this);
    error_->setObjectName(QStringLiteral("privacyErrorLine"));
    error_->setWordWrap(true);
    clear->addWidget(error_);
    form->finish();

    // With this pane as the context object, the connection ends when the pane is destroyed, so the
    // lambda cannot run on a dead pane.
    connect(clearStats, &QPushButton::clicked, this, [this] {
        model_.requestClearStats();
        showAlert();
    });
    connect(clearDictionary, &QPushButton::clicked, this, [this] {
        model_.requestClearDictionary();
        showAlert();
    });
    // No error exists yet, so this first call hides the empty line.
    render();
}

void PrivacySettingsView::showAlert() {
    // A box deletes itself on closing, and the QPointer then reads null, so only a box that still
    // exists is removed here. deleteLater() waits for the event loop, which keeps this correct
    // even when called from one of the box's own signals.
    if (alert_) alert_->deleteLater();
    auto content = PrivacySettingsViewModel::alertContent(model_.alert());
    // The title is passed twice, as the window title and as the main text, because some platforms
    // do not show a message box's window title.
    auto* box = new QMessageBox(QMessageBox::Warning, qs(content.title), qs(content.title), QMessageBox::NoButton, this);
    box->setObjectName(model_.showClearStatsAlert() ? QStringLiteral("clearStatsAlert")
                                                    : QStringLiteral("clearDictionaryAlert"));
    box->setInformativeText(qs(content.message));
    auto* cancel = box->addButton(qs(content.cancelTitle), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    auto* confirm = box->addButton(qs(content.confirmTitle), QMessageBox::DestructiveRole);
    confirm->setObjectName(QStringLiteral("confirmButton"));
    // Enter and Escape both lead to Cancel, so the removal takes a deliberate choice of the other
    // button.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Closing the alert in any way but "Clear" cancels it.
    connect(box, &QMessageBox::finished, this, [this, box, confirm] {
        // With custom buttons the result code of finished() is not meaningful, so the clicked
        // button is compared instead.
        if (box->clickedButton() == confirm) {
            model_.confirmAlert();
        } else {
            model_.cancelAlert();
        }
        // A cancel leaves the error message alone, so a failure line from an earlier attempt stays
        // visible; a successful removal makes it disappear.
        render();
    });
    alert_ = box;
    // open() returns at once and blocks only this window, so the outcome arrives later through
    // finished().
    box->open();
}

void PrivacySettingsView::render() {
    const auto& error = model_.errorMessage();
    error_->setText(error ? qs(*error) : QString());
    error_->setVisible(error.has_value());
}

}  // namespace quillora
