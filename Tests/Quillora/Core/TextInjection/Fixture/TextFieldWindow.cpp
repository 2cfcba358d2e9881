// A window with a focused text field, for the tests that insert text into another program.
// It prints "READY" once its field has the keyboard focus, and "TEXT:" with the field's whole
// text after every change.
//
//   --identity ID    the desktop id the window publishes, as KDE's applications do (what
//                    the frontmost-application lookup reports)
//   --terminal       keys as a terminal emulator takes them: Shift+Insert pastes the primary
//                    selection (as xterm and the VTE terminals do), Ctrl+V types "^V" (the
//                    control character the program in a terminal would get)
//   --password       the focused field is a password field
//   --text TEXT      the field's text at start (default "hello ")
//   --repeat N       the text at start is TEXT N times over
//   --select S N     N characters from S are selected
//   --button         a push button has the focus instead of the field

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <X11/Xlib.h>
// Xlib's event names are macros; the key filter below means Qt's.
#undef KeyPress

#include <algorithm>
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

// The keys a terminal emulator handles itself, for the field (see --terminal).
class TerminalKeys : public QObject {
public:
    explicit TerminalKeys(QLineEdit* field) : QObject(field), field_(field) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        const auto modifiers = key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
        const bool shiftInsert = key->key() == Qt::Key_Insert && modifiers == Qt::ShiftModifier;
        const bool controlV = key->key() == Qt::Key_V && modifiers == Qt::ControlModifier;
        if (!shiftInsert && !controlV) return QObject::eventFilter(watched, event);
        // Keep the field's own paste shortcuts out of it.
        if (event->type() == QEvent::ShortcutOverride) {
            event->accept();
            return true;
        }
        field_->insert(shiftInsert ? QGuiApplication::clipboard()->text(QClipboard::Selection) : QStringLiteral("^V"));
        return true;
    }

private:
    QLineEdit* field_;
};

}  // namespace

int main(int argc, char** argv) {
    QString identity;
    QString initial = "hello ";
    bool terminal = false;
    bool password = false;
    bool button = false;
    int selectionStart = -1;
    int selectionLength = 0;
    int repeat = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--identity") == 0 && i + 1 < argc) {
            identity = QString::fromUtf8(argv[++i]);
        } else if (std::strcmp(argv[i], "--text") == 0 && i + 1 < argc) {
            initial = QString::fromUtf8(argv[++i]);
        } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            repeat = std::atoi(argv[++i]);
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
    // A line edit holds at most its maximum length (32767 by default).
    field->setMaxLength(std::max(field->maxLength(), static_cast<int>(initial.size()) * std::max(repeat, 1)));
    field->setText(initial.repeated(std::max(repeat, 1)));
    if (password) field->setEchoMode(QLineEdit::Password);
    layout->addWidget(field);
    auto* push = new QPushButton("press");
    layout->addWidget(push);
    QObject::connect(field, &QLineEdit::textChanged, [](const QString& text) { say("TEXT:" + text.toUtf8()); });
    if (terminal) field->installEventFilter(new TerminalKeys(field));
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
