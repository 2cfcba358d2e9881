/*
 * Wraps the About content in a top-level window that deletes itself on closing. The constructor
 * fixes what the window is; open() sizes, places and shows it, in that order.
 */
#include "Quillora/UI/AboutWindow.hpp"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QVBoxLayout>

#include "Quillora/UI/AboutView.hpp"
#include "Quillora/UI/UiStyle.hpp"

namespace quillora::ui {

AboutWindow::AboutWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("aboutWindow"));
    setWindowTitle(QString::fromUtf8(windowTitleText));
    // This requires a window made with new, as open() does. A pointer kept by a caller is no
    // longer valid after the close.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new AboutView(this));
    // The size follows the content and the user cannot change it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void AboutWindow::keyPressEvent(QKeyEvent* event) {
    if (UiStyle::closesWindow(*event)) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

AboutWindow* AboutWindow::open() {
    auto* window = new AboutWindow();
    // Before it is shown, the window has not yet taken its content's size, and centring needs that
    // size.
    window->adjustSize();
    // Without a primary screen, the window is shown wherever the system puts it.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

}  // namespace quillora::ui
