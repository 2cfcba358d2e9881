#pragma once
// The steps of a probe program (see Tests/Support/ProbeReport.hpp): reporting one
// observation per line, and waiting on the event loop for something to happen.

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace testsupport::probe {

/// Reports one line ("KEY %d %d", up to four numbers) at once.
inline void say(const char* format, int a = 0, int b = 0, int c = 0, int d = 0) {
    std::printf(format, a, b, c, d);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

/// Runs the event loop (and `eachTurn`, when given) until `condition` holds; reports
/// "TIMEOUT <what>" and ends the probe with 2 when it does not within `limitMs` (ten seconds).
inline void waitUntil(const char* what, const std::function<bool()>& condition,
                      const std::function<void()>& eachTurn = {}, qint64 limitMs = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limitMs) {
            std::printf("TIMEOUT %s\n", what);
            std::exit(2);
        }
        if (eachTurn) eachTurn();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

}  // namespace testsupport::probe
