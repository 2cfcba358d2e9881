#pragma once
// An advisory lock (flock(2)) on a folder, the way downloads into one cache folder learn of
// each other. Every FolderLock opens the folder for itself, so two of them in one process
// exclude each other exactly as two in different processes do. The kernel drops a lock when
// its holder closes it or dies: a killed download never leaves its folder locked.
//
// Shared holders may work in the folder side by side (each file lands by an atomic rename);
// an exclusive holder is alone in it, for work another must not see half done (moving a
// staged download into place, clearing what dead downloads left).

#include <filesystem>

namespace sonvale {

class FolderLock {
public:
    /// Opens `folder` without locking it. A folder that cannot be opened (missing, not a
    /// folder, unreadable) gives a lock that never holds anything.
    explicit FolderLock(const std::filesystem::path& folder);
    /// Releases whatever this lock holds.
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    /// Whether the folder could be opened, and so whether this lock can hold it at all.
    bool isOpen() const { return descriptor_ >= 0; }

    /// Holds the folder alone when nobody else holds it; false at once when somebody does
    /// (or the folder could not be opened).
    bool tryLockExclusive();
    /// Waits until the folder is held alone. False when it cannot be held (the folder could
    /// not be opened, or the system refused the lock): the caller goes on unguarded.
    bool lockExclusive();
    /// Waits until the folder is held together with any other shared holders; turns an
    /// exclusive hold into a shared one. False as for lockExclusive.
    bool lockShared();

    /// Whether anybody holds the folder, shared or alone, in this process or another: the probe
    /// tryLockExclusive makes, on a descriptor of its own, refused for 50 ms (another probe
    /// holds the folder alone only for the moment it asks). False for a folder that cannot be
    /// opened.
    static bool isHeld(const std::filesystem::path& folder);

private:
    /// flock with `operation`, retried when a signal interrupts it: 0, or the errno of the refusal.
    int take(int operation);

    int descriptor_;
};

}  // namespace sonvale
