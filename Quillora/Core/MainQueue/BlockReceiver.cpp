#include "Quillora/Core/MainQueue/BlockReceiver.hpp"

#include <QCoreApplication>
#include <QEvent>

namespace quillora {

namespace {

QEvent::Type blockEvent() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

}  // namespace

void BlockReceiver::post(std::function<void()> block) {
    // Posted under the mutex too: Qt grows the thread's event list under a lock of its own that
    // the detector cannot see, so threads posting at once must be ordered by ours.
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(block));
    QCoreApplication::postEvent(this, new QEvent(blockEvent()));
}

bool BlockReceiver::event(QEvent* event) {
    std::function<void()> block;
    bool ours = false;
    {
        std::lock_guard lock(mutex_);
        ours = event->type() == blockEvent() && !pending_.empty();
        if (ours) {
            block = std::move(pending_.front());
            pending_.pop_front();
        }
    }
    // Outside the lock: Qt's own events here (zero-delay timers arrive as queued calls) run
    // blocks too, and a block may post again.
    if (!ours) return QObject::event(event);
    block();
    return true;
}

}  // namespace quillora
