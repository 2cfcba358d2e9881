/*
 * Turns termination signals into a normal quit of the Qt event loop and puts a lowered volume back
 * on the way out. The signal's number travels from the handler through a pipe to a socket
 * notifier, whose slot runs in the event loop, where taking locks and logging are allowed. The
 * pipe and the earlier signal actions are globals shared by the handler, constructor and
 * destructor, so two instances would overwrite each other's.
 */
#include "Quillora/Core/Audio/VolumeRestoreOnExit.hpp"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "Quillora/Core/Audio/SystemVolumeManager.hpp"

namespace quillora {

namespace {

constexpr int watchedSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe that turns a signal into an event of the main loop: the handler may only do
// async-signal-safe work, so it writes the signal number and nothing else.
int signalPipe[2] = {-1, -1};
// One slot for each entry of watchedSignals, in the same order: another signal there needs a
// larger array here.
struct sigaction previousActions[3];
std::atomic<SystemVolumeManager*> watchedVolume{nullptr};

void onSignal(int number) {
    // write() may change errno while the interrupted code has yet to read its own.
    int savedErrno = errno;
    unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] ssize_t ignored = write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

}  // namespace

VolumeRestoreOnExit::VolumeRestoreOnExit(SystemVolumeManager& volume, QObject* parent)
    : QObject(parent), volume_(volume) {
    if (watchedVolume.exchange(&volume) != nullptr) {
        throw std::logic_error("only one VolumeRestoreOnExit may exist at a time");
    }
    // When no pipe can be made, the signals keep their earlier actions and only aboutToQuit
    // restores the volume.
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        notifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        connect(notifier_.get(), &QSocketNotifier::activated, this, &VolumeRestoreOnExit::handleSignalPipe);
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (size_t i = 0; i < std::size(watchedSignals); ++i) sigaction(watchedSignals[i], &action, &previousActions[i]);
    }
    if (auto* application = QCoreApplication::instance()) {
        connect(application, &QCoreApplication::aboutToQuit, this, [this] { volume_.restore(); });
    }
}

VolumeRestoreOnExit::~VolumeRestoreOnExit() {
    // The earlier actions return before the pipe closes, so a later signal does not make onSignal
    // write to a closed or reused descriptor.
    if (notifier_) {
        for (size_t i = 0; i < std::size(watchedSignals); ++i) sigaction(watchedSignals[i], &previousActions[i], nullptr);
        notifier_.reset();
        close(signalPipe[0]);
        close(signalPipe[1]);
        signalPipe[0] = signalPipe[1] = -1;
    }
    watchedVolume.store(nullptr);
}

void VolumeRestoreOnExit::handleSignalPipe() {
    unsigned char byte = 0;
    bool received = false;
    // Several signals may be waiting; the last one read is reported. The non-blocking read fails
    // on the empty pipe, which ends the loop.
    while (read(signalPipe[0], &byte, 1) == 1) {
        received = true;
        receivedSignal_ = byte;
    }
    if (!received) return;
    // aboutToQuit calls restore() again, which does nothing unless the device refused the volume
    // here.
    volume_.restore();
    volume_.logger.log(oslog::LogType::info,
                       std::string("Quitting on signal ") + (sigabbrev_np(receivedSignal_) ? sigabbrev_np(receivedSignal_) : "?"));
    QCoreApplication::quit();
}

}  // namespace quillora
