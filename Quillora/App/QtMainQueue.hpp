#pragma once
// The main queue on Qt's event loop of the thread that creates it (the main thread). Blocks
// still waiting when the queue is destroyed never run.

#include <QObject>

#include "Quillora/App/MainQueue.hpp"

namespace quillora {

class QtMainQueue : public MainQueue {
public:
    QtMainQueue();
    ~QtMainQueue() override;

    void async(std::function<void()> block) override;
    void asyncAfter(double seconds, std::function<void()> block) override;

private:
    QObject context_;  // lives on the creating thread; its destruction drops pending blocks
};

}  // namespace quillora
