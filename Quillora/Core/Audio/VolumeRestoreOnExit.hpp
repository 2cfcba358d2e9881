#pragma once
// Puts a lowered output volume back when the process ends during a dictation:
// - at a normal quit, when the application's event loop ends (aboutToQuit);
// - at SIGTERM, SIGINT and SIGHUP, which become a normal quit: the handler only wakes the
//   event loop (through a pipe), which restores the volume and quits.
// Not from an exit handler: exit() runs them after static objects the restore uses may be
// gone, and while main() and other threads still hold the rest; a path that ends the
// process itself (the lost display) restores the volume before it ends. A process killed
// outright (SIGKILL, a crash) cannot put anything back: its next launch does, from the
// volume manager's state file.
//
// One instance at a time, created on the main thread after the QCoreApplication; it must be
// destroyed before the volume manager it watches.

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace quillora {

class SystemVolumeManager;

class VolumeRestoreOnExit : public QObject {
    Q_OBJECT

public:
    explicit VolumeRestoreOnExit(SystemVolumeManager& volume, QObject* parent = nullptr);
    ~VolumeRestoreOnExit() override;

    /// The signal that ended the process last, 0 when none (for logs and tests).
    int receivedSignal() const { return receivedSignal_; }

private:
    void handleSignalPipe();

    SystemVolumeManager& volume_;
    std::unique_ptr<QSocketNotifier> notifier_;
    int receivedSignal_ = 0;
};

}  // namespace quillora
