#pragma once
// A window around AboutView titled "About Quillora", closable only (no minimise, no
// resize). Each open() makes a new window, centred on the screen and brought to the front;
// a window frees itself when the user closes it, so nothing else has to keep it.

#include <QWidget>

namespace quillora::ui {

class AboutWindow : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* windowTitleText = "About Quillora";

    /// Makes, centres and shows a new About window; it lives until it is closed.
    static AboutWindow* open();

    explicit AboutWindow(QWidget* parent = nullptr);

protected:
    /// Escape and Ctrl+W close the window.
    void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace quillora::ui
