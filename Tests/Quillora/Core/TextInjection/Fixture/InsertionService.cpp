// The application's text insertion in a process of its own, for the desktop tests: Qt's
// event loop on the main thread, the system text injector with the Linux backends, and a
// SIGTERM that becomes a normal quit as in the application. It takes one command per line
// from the FIFO named by its only argument and answers on standard output:
//
//   ping            "PONG" (the main thread is answering)
//   insert TEXT     the injector's trace lines, then "INSERTED" or "FAILED: " and the reason
//   context         "CONTEXT:" and the last 500 characters before the caret, or "NO CONTEXT"
//
// It prints "READY" once it has talked to the accessibility service, and "BYE" when its
// event loop has ended.

#include <fcntl.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <string>

#include "Quillora/Core/MainQueue/QtMainQueue.hpp"
#include "Quillora/Core/TextInjection/TextInjector.hpp"

namespace {

int signalPipe[2] = {-1, -1};

void say(const std::string& line) {
    std::string bytes = line + "\n";
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto written = write(signalPipe[1], &byte, 1);
}

void run(quillora::TextInjector& injector, const std::string& command) {
    if (command == "ping") {
        say("PONG");
    } else if (command.rfind("insert ", 0) == 0) {
        try {
            injector.insertText(command.substr(7));
            say("INSERTED");
        } catch (const std::exception& error) {
            say(std::string("FAILED: ") + error.what());
        }
    } else if (command == "context") {
        auto context = injector.readContext(500);
        say(context ? "CONTEXT:" + *context : "NO CONTEXT");
    } else {
        say("UNKNOWN: " + command);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s COMMAND-FIFO\n", argv[0]);
        return 2;
    }
    QGuiApplication application(argc, argv);
    quillora::QtMainQueue mainQueue;
    auto injector = quillora::TextInjector::makeSystem(mainQueue, say);

    if (pipe(signalPipe) != 0) return 1;
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, [] {
        char byte = 0;
        [[maybe_unused]] auto count = read(signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);

    // Read and write: the FIFO never reports an end while the test opens and closes it.
    const int commands = open(argv[1], O_RDWR | O_NONBLOCK);
    if (commands < 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::string pending;
    QSocketNotifier commandNotifier(commands, QSocketNotifier::Read);
    QObject::connect(&commandNotifier, &QSocketNotifier::activated, [&] {
        char chunk[4096];
        ssize_t count = 0;
        while ((count = read(commands, chunk, sizeof chunk)) > 0) pending.append(chunk, static_cast<size_t>(count));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string command = pending.substr(0, end);
            pending.erase(0, end + 1);
            run(*injector, command);
        }
    });

    // The first question connects to the accessibility service, as the application's first
    // dictation does.
    injector->readContext(1);
    say("READY");
    const int status = QGuiApplication::exec();
    say("BYE");
    return status;
}
