#pragma once
// The "General" tab: the login item switch and the default language.

#include <QWidget>

#include "Quillora/UI/Settings/GeneralSettingsViewModel.hpp"

class QCheckBox;
class QLabel;
class QComboBox;

namespace quillora {

class GeneralSettingsView : public QWidget {
    Q_OBJECT

public:
    explicit GeneralSettingsView(SettingsManager& settings, QWidget* parent = nullptr);
    /// With a given login-item registration and locale of the language names (tests).
    GeneralSettingsView(SettingsManager& settings, GeneralSettingsViewModel::LoginItemRegistration registerLoginItem,
                        std::string localeIdentifier, QWidget* parent = nullptr);

    GeneralSettingsViewModel& model() { return model_; }

private:
    void build(SettingsManager& settings);
    void render();

    GeneralSettingsViewModel model_;
    QCheckBox* launchAtLogin_ = nullptr;
    QLabel* loginItemError_ = nullptr;
    QComboBox* language_ = nullptr;
};

}  // namespace quillora
