#include "Quillora/Core/MainQueue/QtMainQueue.hpp"

#include <QCoreApplication>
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

QtMainQueue::QtMainQueue() : context_(std::make_unique<BlockReceiver>()) {}
QtMainQueue::~QtMainQueue() = default;

double QtMainQueue::uptime() const {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

bool QtMainQueue::isMainThread() const {
    return QThread::currentThread() == application().thread();
}

void QtMainQueue::async(std::function<void()> block) { context_->post(std::move(block)); }

void QtMainQueue::asyncAfter(double seconds, std::function<void()> block) {
    const int delay = milliseconds(seconds);
    if (QThread::currentThread() == context_->thread()) {
        QTimer::singleShot(delay, context_.get(), std::move(block));
        return;
    }
    // A timer belongs to the thread that starts it: start it on the main thread.
    context_->post([this, delay, block = std::move(block)]() mutable {
        QTimer::singleShot(delay, context_.get(), std::move(block));
    });
}

std::unique_ptr<OneShotTimer> QtMainQueue::scheduleOnce(double seconds, std::function<void()> block) {
    return std::make_unique<QtOneShotTimer>(*context_, seconds, std::move(block));
}

void QtMainQueue::sync(const std::function<void()>& work) {
    if (isMainThread()) {
        work();
        return;
    }
    // Not a blocking queued call: that one hands the call back through Qt's own futexes, which no
    // race detector sees. The caller waits on a mutex of its own instead, released when the
    // handed-over block is destroyed: after it ran, or unrun when the queue goes first (the
    // caller is then released all the same, as a blocking queued call would release it).
    struct Handback {
        std::mutex mutex;  // guards done
        std::condition_variable finished;
        bool done = false;
    };
    auto handback = std::make_shared<Handback>();
    // Shared by every copy of the block; the last copy to go releases the caller.
    std::shared_ptr<Handback> release(handback.get(), [handback](Handback*) {
        {
            std::lock_guard lock(handback->mutex);
            handback->done = true;
        }
        handback->finished.notify_all();
    });
    context_->post([&work, release = std::move(release)] { work(); });
    std::unique_lock lock(handback->mutex);
    handback->finished.wait(lock, [&] { return handback->done; });
}

void QtMainQueue::pause(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace quillora
