#pragma once
// The "Dictionary" tab: the personal dictionary as a table (or its empty state), one error
// line, and the row that adds a pair or removes the selected ones. The list is read each
// time the tab is shown.

#include <QWidget>
#include <memory>

#include "Quillora/UI/Settings/DictionarySettingsViewModel.hpp"

class QLabel;
class QLineEdit;
class QStackedWidget;
class QTableWidget;
class QToolButton;

namespace quillora {

class DictionarySettingsView : public QWidget {
    Q_OBJECT

public:
    explicit DictionarySettingsView(std::shared_ptr<AppDatabase> database, QWidget* parent = nullptr);

    DictionarySettingsViewModel& model() { return model_; }

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void render();
    void renderButtons();
    void takeSelection();

    DictionarySettingsViewModel model_;
    QStackedWidget* list_;
    QWidget* emptyState_;
    QTableWidget* table_;
    QLabel* error_;
    QLineEdit* spoken_;
    QLineEdit* written_;
    QToolButton* add_;
    QToolButton* remove_;
    bool rendering_ = false;
};

}  // namespace quillora
