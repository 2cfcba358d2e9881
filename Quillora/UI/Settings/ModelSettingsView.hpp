#pragma once
// The "Models" tab: fixed facts about the speech engine and its live loading status.

#include <QWidget>

#include "Quillora/UI/Settings/ModelSettingsViewModel.hpp"

class QLabel;

namespace quillora {

class ModelSettingsView : public QWidget {
    Q_OBJECT

public:
    explicit ModelSettingsView(AppState& appState, QWidget* parent = nullptr);

    const ModelSettingsViewModel& model() const { return model_; }

private:
    void render();

    ModelSettingsViewModel model_;
    QLabel* dot_;
    QLabel* status_;
    QLabel* detail_;
};

}  // namespace quillora
