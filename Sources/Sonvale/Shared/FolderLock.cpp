#include "Sonvale/Shared/FolderLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace sonvale {

FolderLock::FolderLock(const std::filesystem::path& folder)
    : descriptor_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

FolderLock::~FolderLock() {
    if (descriptor_ >= 0) ::close(descriptor_);  // closing releases the lock
}

int FolderLock::take(int operation) {
    if (descriptor_ < 0) return EBADF;
    while (::flock(descriptor_, operation) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

bool FolderLock::tryLockExclusive() { return take(LOCK_EX | LOCK_NB) == 0; }

bool FolderLock::lockExclusive() { return take(LOCK_EX) == 0; }

bool FolderLock::lockShared() { return take(LOCK_SH) == 0; }

bool FolderLock::isHeld(const std::filesystem::path& folder) {
    FolderLock probe(folder);
    // Any holder, shared or exclusive, makes an exclusive lock wait. But a probe like this one
    // holds the folder alone for the moment it asks, so loaders starting together would each
    // take the other for a download: only a refusal that lasts says somebody works in the
    // folder (a download holds it for as long as it runs).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (probe.take(LOCK_EX | LOCK_NB) == EWOULDBLOCK) {
        if (std::chrono::steady_clock::now() >= giveUp) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
}

}  // namespace sonvale
