#pragma once
// The "Processing" tab: the three text-processing switches and volume ducking, each with
// its caption.

#include <QWidget>
#include <vector>

#include "Quillora/UI/Settings/ProcessingSettingsViewModel.hpp"

class QCheckBox;

namespace quillora {

class ProcessingSettingsView : public QWidget {
    Q_OBJECT

public:
    explicit ProcessingSettingsView(SettingsManager& settings, QWidget* parent = nullptr);

    ProcessingSettingsViewModel& model() { return model_; }

private:
    void render();

    ProcessingSettingsViewModel model_;
    std::vector<QCheckBox*> switches_;
};

}  // namespace quillora
