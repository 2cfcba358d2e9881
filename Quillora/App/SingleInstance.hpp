#pragma once
// One application per user session. The first start holds a lock file in the user's private
// runtime folder for as long as its process lives (the kernel lets go of it when the process
// ends, however it ends, so a crash leaves nothing stale behind) and listens on a socket
// beside it. A later start finds the lock taken, asks the first over the socket to bring up
// its menu, and leaves: two copies would share one model folder, one temporary folder and
// one hotkey.

#include <QObject>

#include <chrono>
#include <filesystem>
#include <memory>

class QSocketNotifier;

namespace quillora {

class SingleInstance : public QObject {
    Q_OBJECT

public:
    /// $XDG_RUNTIME_DIR, else the temporary folder (where the names carry the user id).
    static std::filesystem::path defaultFolder();

    /// Takes the lock in `folder` when no other start holds it. A lock file that cannot be
    /// used (a foreign or unwritable folder) leaves this start running unguarded, with a log line.
    explicit SingleInstance(const std::filesystem::path& folder = defaultFolder(), QObject* parent = nullptr);
    ~SingleInstance() override;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    /// Whether this start is the one that runs.
    bool isPrimary() const { return holdsLock_ || unguarded_; }

    /// The first start: listens for later starts (needs the Qt application object), replacing
    /// a socket a crashed start left behind. Each request emits showMenuRequested() and is
    /// answered once its handlers have run.
    void listen();

    /// A later start: asks the first to show its menu, waiting up to `timeout` for it to
    /// listen and answer (it may itself be starting). True once it has answered. When the
    /// first ends meanwhile this start takes the lock instead and isPrimary() becomes true.
    bool askPrimaryToShowMenu(std::chrono::milliseconds timeout);

    /// Removes the socket listen() made, for a process about to end without running
    /// destructors; nothing when it does not listen. Safe from any thread.
    void removeSocket() const;

    const std::filesystem::path& lockPath() const { return lockPath_; }
    const std::filesystem::path& socketPath() const { return socketPath_; }

signals:
    void showMenuRequested();

private:
    bool tryLock();
    void answer();

    std::filesystem::path lockPath_;
    std::filesystem::path socketPath_;
    int lockFile_ = -1;  // the open lock file, locked or not
    bool holdsLock_ = false;
    bool unguarded_ = false;
    int listener_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace quillora
