#pragma once
// The "Privacy" tab: how audio, text and the dictionary are handled, and the two removals
// behind their confirmation alerts.

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <memory>

#include "Quillora/UI/Settings/PrivacySettingsViewModel.hpp"

class QLabel;

namespace quillora {

class PrivacySettingsView : public QWidget {
    Q_OBJECT

public:
    explicit PrivacySettingsView(std::shared_ptr<AppDatabase> database, QWidget* parent = nullptr);

    PrivacySettingsViewModel& model() { return model_; }
    /// The confirmation on screen, if any.
    QMessageBox* alert() const { return alert_; }

private:
    void showAlert();
    void render();

    PrivacySettingsViewModel model_;
    QLabel* error_;
    QPointer<QMessageBox> alert_;
};

}  // namespace quillora
