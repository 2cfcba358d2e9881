// A window with a focused text field, for the tests that insert text into another program.
// It prints "READY" once its field has the keyboard focus, and "TEXT:" with the field's whole
// text after every change.
//
//   --identity ID    the desktop id the window publishes, as KDE's applications do (what
//                    the frontmost-application lookup reports)
//   --terminal       Shift+Ctrl+V pastes, as in a terminal emulator
//   --password       the focused field is a password field
//   --text TEXT      the field's text at start (default "hello ")
//   --select S N     N characters from S are selected
//   --button         a push button has the focus instead of the field

#include <QApplication>
#include <QKeySequence>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void say(const QByteArray& line) {
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Qt itself publishes only WM_CLASS; the desktop id goes on through a connection of our own.
void publishIdentity(unsigned long window, const QByteArray& identity) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    Atom property = XInternAtom(display, "_KDE_NET_WM_DESKTOP_FILE", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    XChangeProperty(display, window, property, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(identity.constData()), static_cast<int>(identity.size()));
    XSync(display, False);
    XCloseDisplay(display);
}

}  // namespace

int main(int argc, char** argv) {
    QString identity;
    QString initial = "hello ";
    bool terminal = false;
    bool password = false;
    bool button = false;
    int selectionStart = -1;
    int selectionLength = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--identity") == 0 && i + 1 < argc) {
            identity = QString::fromUtf8(argv[++i]);
        } else if (std::strcmp(argv[i], "--text") == 0 && i + 1 < argc) {
            initial = QString::fromUtf8(argv[++i]);
        } else if (std::strcmp(argv[i], "--terminal") == 0) {
            terminal = true;
        } else if (std::strcmp(argv[i], "--password") == 0) {
            password = true;
        } else if (std::strcmp(argv[i], "--button") == 0) {
            button = true;
        } else if (std::strcmp(argv[i], "--select") == 0 && i + 2 < argc) {
            selectionStart = std::atoi(argv[++i]);
            selectionLength = std::atoi(argv[++i]);
        }
    }
    QApplication app(argc, argv);

    QWidget window;
    window.setWindowTitle("text field");
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit;
    field->setText(initial);
    if (password) field->setEchoMode(QLineEdit::Password);
    layout->addWidget(field);
    auto* push = new QPushButton("press");
    layout->addWidget(push);
    QObject::connect(field, &QLineEdit::textChanged, [](const QString& text) { say("TEXT:" + text.toUtf8()); });
    if (terminal) {
        auto* paste = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_V), &window);
        QObject::connect(paste, &QShortcut::activated, field, &QLineEdit::paste);
    }
    window.show();
    if (!identity.isEmpty()) publishIdentity(static_cast<unsigned long>(window.winId()), identity.toUtf8());
    window.activateWindow();
    QWidget* focused = button ? static_cast<QWidget*>(push) : field;
    focused->setFocus();
    if (selectionStart >= 0) field->setSelection(selectionStart, selectionLength);

    // Ready once the window is active and the chosen widget has the focus.
    auto* poll = new QTimer(&window);
    QObject::connect(poll, &QTimer::timeout, [&] {
        if (window.isActiveWindow() && QApplication::focusWidget() == focused) {
            poll->stop();
            say("READY");
        }
    });
    poll->start(20);
    return app.exec();
}
