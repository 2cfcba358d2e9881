#include "Sonvale/Shared/FolderLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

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
    // Any holder, shared or exclusive, makes an exclusive lock wait: a refusal for that reason
    // alone says somebody holds it.
    return probe.take(LOCK_EX | LOCK_NB) == EWOULDBLOCK;
}

}  // namespace sonvale
