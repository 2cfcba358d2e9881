#include "Quillora/App/DisplayLoss.hpp"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>

#include "Platform/Desktop/X11Display.hpp"

namespace quillora {

namespace {

std::function<void()>& teardownAction() {
    static std::function<void()> action;
    return action;
}

QtMessageHandler previousHandler = nullptr;

// Qt says this, then calls exit(), when its connection to the X server breaks.
constexpr char qtConnectionBroke[] = "The X11 connection broke";

void watchQtMessages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtWarningMsg && text.startsWith(QLatin1String(qtConnectionBroke))) {
        DisplayLoss::end(qEnvironmentVariable("DISPLAY").toStdString());
    }
    if (previousHandler != nullptr) {
        previousHandler(type, context, text);
    } else {
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    }
}

void xlibConnectionLost(const char* displayName) { DisplayLoss::end(displayName != nullptr ? displayName : ""); }

}  // namespace

std::string DisplayLoss::message(const std::string& displayName) {
    return "Fatal error: The connection to the X display \"" + displayName +
           "\" was lost (the X server ended or the session closed). Quillora has ended; start it again once the "
           "desktop is back.\n";
}

void DisplayLoss::install(std::function<void()> teardown) {
    teardownAction() = std::move(teardown);
    previousHandler = qInstallMessageHandler(watchQtMessages);
    desktop::X11Display::setConnectionLostHandler(xlibConnectionLost);
}

void DisplayLoss::end(const std::string& displayName) {
    static std::atomic<bool> ending{false};
    if (ending.exchange(true)) {
        // The first caller is ending the process; this thread must not return into a
        // broken connection meanwhile.
        for (;;) pause();
    }
    const std::string text = message(displayName);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    try {
        if (const auto& teardown = teardownAction()) teardown();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Cleaning up after the lost display failed: %s\n", error.what());
    }
    std::fflush(nullptr);
    // No exit handlers, no destructors: other threads may still be using what they would
    // take down.
    _exit(1);
}

}  // namespace quillora
