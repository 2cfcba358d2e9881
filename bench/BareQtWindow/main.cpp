// The yardstick for the application's start-up: the least a Qt Widgets program does to put a
// window on the screen. It prints "ready" on the event loop's first turn after showing it
// (as the application prints its running line once its menu is up), then waits to be ended.

#include <QApplication>
#include <QLabel>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QLabel window(QStringLiteral("Bare Qt window"));
    window.setWindowTitle(QStringLiteral("Bare"));
    window.resize(280, 320);
    window.show();
    QTimer::singleShot(0, [] {
        std::puts("ready");
        std::fflush(stdout);
    });
    return QApplication::exec();
}
