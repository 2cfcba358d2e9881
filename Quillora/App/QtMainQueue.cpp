/*
 * Hands blocks to Qt's event loop, tied to one context object.
 */
#include "Quillora/App/QtMainQueue.hpp"

#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace quillora {

QtMainQueue::QtMainQueue() = default;
QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::async(std::function<void()> block) {
    QMetaObject::invokeMethod(&context_, std::move(block), Qt::QueuedConnection);
}

void QtMainQueue::asyncAfter(double seconds, std::function<void()> block) {
    // Rounded up so that a block is not asked for early: 0.0012 s becomes 2 ms. The clamp keeps
    // the cast within int.
    const auto milliseconds = static_cast<int>(std::clamp(std::ceil(seconds * 1000.0), 0.0, 2147483647.0));
    QTimer::singleShot(milliseconds, &context_, std::move(block));
}

}  // namespace quillora
