/*
 * Runs work on the thread that owns the QCoreApplication, at once or after a delay. Calls from
 * other threads travel through that thread's event loop, so they wait until it is running.
 */
#include "Quillora/Core/TextInjection/QtInjectionScheduler.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace quillora {

namespace {

QCoreApplication& application() {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) throw std::logic_error("QtInjectionScheduler needs a QCoreApplication");
    return *app;
}

}  // namespace

bool QtInjectionScheduler::isMainThread() const {
    return QThread::currentThread() == application().thread();
}

void QtInjectionScheduler::runOnMainThread(const std::function<void()>& work) {
    // A blocking queued call to the caller's own thread would deadlock, so work runs directly
    // here.
    if (isMainThread()) {
        work();
        return;
    }
    // Capturing work by reference holds because the caller blocks until work has returned.
    QMetaObject::invokeMethod(&application(), [&work] { work(); }, Qt::BlockingQueuedConnection);
}

void QtInjectionScheduler::runOnMainThreadAfter(double seconds, std::function<void()> work) {
    // Negative delays become 0; others round to the nearest millisecond, so 0.0504 s gives 50.
    const int milliseconds = static_cast<int>(std::lround(std::max(0.0, seconds) * 1000.0));
    QCoreApplication* app = &application();
    if (isMainThread()) {
        QTimer::singleShot(milliseconds, app, std::move(work));
        return;
    }
    // A timer belongs to the thread that starts it: start it on the main thread.
    QMetaObject::invokeMethod(
        app, [app, milliseconds, work = std::move(work)]() mutable { QTimer::singleShot(milliseconds, app, std::move(work)); },
        Qt::QueuedConnection);
}

void QtInjectionScheduler::pause(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace quillora
