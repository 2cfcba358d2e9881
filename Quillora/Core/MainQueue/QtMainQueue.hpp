#pragma once
// The main queue on Qt's event loop of the thread that creates it (the main thread), with
// millisecond timers and the monotonic clock as uptime. isMainThread() and sync() need the
// QCoreApplication; blocks and timers still waiting when the queue is destroyed never run.

#include <QObject>
#include <memory>

#include "Quillora/Core/MainQueue/BlockReceiver.hpp"
#include "Quillora/Core/MainQueue/MainQueue.hpp"

namespace quillora {

class QtMainQueue : public MainQueue {
public:
    QtMainQueue();
    ~QtMainQueue() override;

    double uptime() const override;
    bool isMainThread() const override;
    void async(std::function<void()> block) override;
    void asyncAfter(double seconds, std::function<void()> block) override;
    std::unique_ptr<OneShotTimer> scheduleOnce(double seconds, std::function<void()> block) override;
    void sync(const std::function<void()>& work) override;
    void pause(double seconds) override;

private:
    // Lives on the creating thread and holds the blocks posted to it; its destruction drops
    // the pending ones.
    std::unique_ptr<BlockReceiver> context_;
};

}  // namespace quillora
