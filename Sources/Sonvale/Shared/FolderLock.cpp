#include "Sonvale/Shared/FolderLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace sonvale {

FolderLock::FolderLock(const std::filesystem::path& folder, Missing missing) : folder_(folder), missing_(missing) {
    open();
}

FolderLock::~FolderLock() {
    if (descriptor_ >= 0) ::close(descriptor_);  // closing releases the lock
}

void FolderLock::open() {
    if (missing_ == Missing::create) {
        std::error_code ignored;  // a folder that cannot be made cannot be opened either
        std::filesystem::create_directories(folder_, ignored);
    }
    descriptor_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool FolderLock::standsAtPath() const {
    struct stat held {};
    struct stat named {};
    return ::fstat(descriptor_, &held) == 0 && ::stat(folder_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

int FolderLock::take(int operation) {
    while (true) {
        if (descriptor_ < 0) return EBADF;
        while (::flock(descriptor_, operation) != 0) {
            if (errno != EINTR) return errno;
        }
        if (standsAtPath()) return 0;
        // Deleted (or replaced) while this lock waited: nobody else will ever lock that folder,
        // and whoever works at the path works in another. Let it go and take the one there now.
        ::close(descriptor_);
        open();
    }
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
