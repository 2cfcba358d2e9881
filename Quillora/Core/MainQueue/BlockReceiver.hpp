#pragma once
// A QObject that runs blocks handed to it from any thread on the thread it lives on, in the
// order they came. The blocks wait in a queue of ours behind a mutex, and one event that
// carries nothing tells the object's thread to take the next: Qt's queued calls hand their
// slot objects between threads through futexes and reference counts no race detector sees, so
// every block posted from another thread would look like a race on its own captures.
// Blocks still waiting when the object goes are dropped (destroyed unrun).

#include <QObject>
#include <deque>
#include <functional>
#include <mutex>

namespace quillora {

class BlockReceiver : public QObject {
public:
    explicit BlockReceiver(QObject* parent = nullptr) : QObject(parent) {}

    /// From any thread. Qt calls nothing of ours while posting.
    void post(std::function<void()> block);

protected:
    bool event(QEvent* event) override;

private:
    std::mutex mutex_;  // guards pending_ and the posting; orders each block's handing over before its run
    std::deque<std::function<void()>> pending_;
};

}  // namespace quillora
