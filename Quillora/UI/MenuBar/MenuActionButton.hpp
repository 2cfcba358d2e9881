#pragma once
// One action of the menu: its symbol and title, a flexible space and, for some, the
// keyboard shortcut as the desktop writes it. The whole row is the click target; a disabled
// action is greyed and ignores clicks.

#include <QAbstractButton>
#include <string>

namespace quillora::ui {

class MenuActionButton : public QAbstractButton {
    Q_OBJECT

public:
    MenuActionButton(const QString& title, std::string symbolName, const QString& shortcutText,
                     QWidget* parent = nullptr);

    const std::string& symbolName() const { return symbolName_; }
    const QString& shortcutText() const { return shortcutText_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    std::string symbolName_;
    QString shortcutText_;
    bool hovered_ = false;
};

}  // namespace quillora::ui
