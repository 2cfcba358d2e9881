#pragma once
// One selectable microphone in the menu: a check-mark slot that keeps its width when empty,
// the device's name, and the whole row as the click target.

#include <QAbstractButton>
#include <string>

namespace quillora::ui {

class MicrophoneRow : public QAbstractButton {
    Q_OBJECT

public:
    MicrophoneRow(const QString& label, std::string uid, bool selected, QWidget* parent = nullptr);

    const std::string& uid() const { return uid_; }
    bool isSelected() const { return selected_; }
    void setSelected(bool selected);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    std::string uid_;
    bool selected_;
    bool hovered_ = false;
};

}  // namespace quillora::ui
