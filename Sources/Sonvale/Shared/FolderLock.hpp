#pragma once
// An advisory lock (flock(2)) on a folder, the way downloads into one cache folder learn of
// each other. Every FolderLock opens the folder for itself, so two of them in one process
// exclude each other exactly as two in different processes do. The kernel drops a lock when
// its holder closes it or dies: a killed download never leaves its folder locked.
//
// Shared holders may work in the folder side by side (each file lands by an atomic rename);
// an exclusive holder is alone in it, for work another must not see half done (moving a
// staged download into place, clearing what dead downloads left, deleting the folder).
//
// A lock holds the folder that stands at its path, not whatever folder it once opened: when
// the folder is deleted (or replaced) while a lock waits for it, the lock would otherwise end
// up holding a folder that no longer exists, while later holders of the path's new folder
// never see it. So a lock that gets its folder checks that the folder still stands at the
// path, and otherwise waits again for the one that stands there now.

#include <filesystem>

namespace sonvale {

class FolderLock {
public:
    /// What a lock does when no folder stands at its path.
    enum class Missing {
        /// Holds nothing (see isOpen).
        holdNothing,
        /// Creates the folder (with its parents), for a holder that works in it.
        create,
    };

    /// Opens `folder` without locking it. A folder that cannot be opened (missing, not a
    /// folder, unreadable) gives a lock that never holds anything; with Missing::create a
    /// missing folder is created first, also when it is deleted while the lock waits.
    explicit FolderLock(const std::filesystem::path& folder, Missing missing = Missing::holdNothing);
    /// Releases whatever this lock holds.
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    /// Whether the folder could be opened, and so whether this lock can hold it at all. False
    /// too after a lock call found the folder gone (deleted while it waited).
    bool isOpen() const { return descriptor_ >= 0; }

    /// Holds the folder alone when nobody else holds it; false at once when somebody does
    /// (or the folder could not be opened).
    bool tryLockExclusive();
    /// Waits until the folder is held alone. False when it cannot be held (the folder could
    /// not be opened, was deleted while this lock waited, or the system refused the lock):
    /// the caller goes on unguarded.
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
    /// Opens the folder at the path (creating it first when asked to).
    void open();
    /// Whether the open folder is still the one at the path.
    bool standsAtPath() const;
    /// flock with `operation`, retried when a signal interrupts it and taken again on the
    /// folder now at the path when the held one was deleted or replaced meanwhile: 0, or the
    /// errno of the refusal.
    int take(int operation);

    std::filesystem::path folder_;
    Missing missing_;
    int descriptor_ = -1;
};

}  // namespace sonvale
