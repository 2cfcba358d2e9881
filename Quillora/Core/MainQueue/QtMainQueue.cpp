#include "Quillora/Core/MainQueue/QtMainQueue.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quillora {

namespace {

QCoreApplication& application() {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) throw std::logic_error("QtMainQueue needs a QCoreApplication");
    return *app;
}

// Whole milliseconds, rounded up so that a block never runs early.
int milliseconds(double seconds) {
    return static_cast<int>(std::clamp(std::ceil(seconds * 1000.0), 0.0, 2147483647.0));
}

class QtOneShotTimer : public OneShotTimer {
public:
    QtOneShotTimer(QObject& context, double seconds, std::function<void()> block) : timer_(new QTimer(&context)) {
        timer_->setSingleShot(true);
        timer_->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer_, &QTimer::timeout, timer_, [block = std::move(block)] { block(); });
        timer_->start(milliseconds(seconds));
    }

    ~QtOneShotTimer() override {
        // The handle may be dropped from inside the block: the timer object goes later.
        if (timer_) {
            timer_->stop();
            timer_->deleteLater();
        }
    }

    void cancel() override {
        if (timer_) timer_->stop();
    }

private:
    QPointer<QTimer> timer_;  // null once the queue that owns it is gone
};

}  // namespace

QtMainQueue::QtMainQueue() = default;
QtMainQueue::~QtMainQueue() = default;

double QtMainQueue::uptime() const {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

bool QtMainQueue::isMainThread() const {
    return QThread::currentThread() == application().thread();
}

void QtMainQueue::async(std::function<void()> block) {
    QMetaObject::invokeMethod(&context_, std::move(block), Qt::QueuedConnection);
}

void QtMainQueue::asyncAfter(double seconds, std::function<void()> block) {
    const int delay = milliseconds(seconds);
    if (QThread::currentThread() == context_.thread()) {
        QTimer::singleShot(delay, &context_, std::move(block));
        return;
    }
    // A timer belongs to the thread that starts it: start it on the main thread.
    QMetaObject::invokeMethod(
        &context_,
        [this, delay, block = std::move(block)]() mutable { QTimer::singleShot(delay, &context_, std::move(block)); },
        Qt::QueuedConnection);
}

std::unique_ptr<OneShotTimer> QtMainQueue::scheduleOnce(double seconds, std::function<void()> block) {
    return std::make_unique<QtOneShotTimer>(context_, seconds, std::move(block));
}

void QtMainQueue::sync(const std::function<void()>& work) {
    if (isMainThread()) {
        work();
        return;
    }
    // Not a blocking queued call: that one hands the call back to this thread inside Qt, through
    // synchronisation no race detector sees, so every sync would look like a race on the work.
    // The caller waits on a mutex of its own instead, released when the posted call is destroyed:
    // after it ran, or unrun when the queue goes first (the caller is then released all the same,
    // as a blocking queued call would release it).
    struct Handback {
        std::mutex mutex;  // guards done
        std::condition_variable finished;
        bool done = false;
    };
    struct Release {
        std::shared_ptr<Handback> handback;
        explicit Release(std::shared_ptr<Handback> to) : handback(std::move(to)) {}
        Release(Release&&) noexcept = default;
        Release(const Release&) = delete;
        Release& operator=(const Release&) = delete;
        Release& operator=(Release&&) = delete;
        ~Release() {
            if (!handback) return;  // moved from
            {
                std::lock_guard lock(handback->mutex);
                handback->done = true;
            }
            handback->finished.notify_all();
        }
    };
    auto handback = std::make_shared<Handback>();
    QMetaObject::invokeMethod(
        &context_, [&work, release = Release(handback)] { work(); }, Qt::QueuedConnection);
    std::unique_lock lock(handback->mutex);
    handback->finished.wait(lock, [&] { return handback->done; });
}

void QtMainQueue::pause(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace quillora
