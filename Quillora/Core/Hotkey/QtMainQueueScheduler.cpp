/*
 * Reads the monotonic clock and builds one-shot timers on QTimer, whose timeouts need a running
 * event loop in the thread that made them. The returned handle owns its timer: it must be kept
 * until the action has run, since dropping it stops the timer.
 */
#include "Quillora/Core/Hotkey/QtMainQueueScheduler.hpp"

#include <QPointer>
#include <QTimer>

#include <cmath>
#include <ctime>

namespace quillora {

namespace {

class QtOneShotTimer : public OneShotTimer {
public:
    QtOneShotTimer(double seconds, std::function<void()> action) : timer_(new QTimer) {
        timer_->setSingleShot(true);
        timer_->setTimerType(Qt::PreciseTimer);
        // Rounded to the nearest millisecond: 0.3 s gives 300, and 0.0004 s gives 0, which fires
        // on the next pass of the event loop.
        int milliseconds = seconds > 0 ? static_cast<int>(std::lround(seconds * 1000.0)) : 0;
        QObject::connect(timer_, &QTimer::timeout, timer_, [action = std::move(action)] { action(); });
        timer_->start(milliseconds);
    }

    ~QtOneShotTimer() override {
        // The handle may be dropped from inside the action: the timer object goes later.
        if (timer_) {
            timer_->stop();
            timer_->deleteLater();
        }
    }

    void cancel() override {
        if (timer_) timer_->stop();
    }

private:
    QPointer<QTimer> timer_;
};

}  // namespace

double QtMainQueueScheduler::uptime() const {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::unique_ptr<OneShotTimer> QtMainQueueScheduler::scheduleOnce(double seconds, std::function<void()> action) {
    return std::make_unique<QtOneShotTimer>(seconds, std::move(action));
}

}  // namespace quillora
