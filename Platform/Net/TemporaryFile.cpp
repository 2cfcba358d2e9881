#include "Platform/Net/TemporaryFile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace net {

namespace {

constexpr std::size_t uniqueCharacters = 6;  // mkstemp's XXXXXX

void lockExclusively(int descriptor) {
    while (::flock(descriptor, LOCK_EX) != 0 && errno == EINTR) {
    }
}

}  // namespace

std::size_t TemporaryFile::removeAbandoned(const std::filesystem::path& folder, const std::string& prefix) {
    std::error_code error;
    std::vector<std::filesystem::path> candidates;
    for (auto it = std::filesystem::directory_iterator(folder, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() == prefix.size() + uniqueCharacters && name.compare(0, prefix.size(), prefix) == 0) {
            candidates.push_back(it->path());
        }
    }
    std::size_t removed = 0;
    for (const auto& path : candidates) {
        const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (descriptor < 0) continue;
        struct stat opened {};
        struct stat named {};
        // A writer holds its lock from before the file has any content to after it is renamed
        // into place; a lock we can take is one nobody holds. The name must still be that file.
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0 && ::fstat(descriptor, &opened) == 0 &&
            S_ISREG(opened.st_mode) && ::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino && ::unlink(path.c_str()) == 0) {
            ++removed;
        }
        ::close(descriptor);
    }
    return removed;
}

TemporaryFile TemporaryFile::create(const std::filesystem::path& folder, const std::string& prefix) {
    removeAbandoned(folder, prefix);
    std::string pattern = (folder / (prefix + std::string(uniqueCharacters, 'X'))).string();
    int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        throw std::filesystem::filesystem_error("cannot create a temporary file", folder,
                                                std::error_code(errno, std::generic_category()));
    }
    lockExclusively(fd);
    return TemporaryFile(pattern, fd);
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept : path_(std::move(other.path_)), lock_(other.lock_) {
    other.path_.clear();
    other.lock_ = -1;
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        removeOwned();
        path_ = std::move(other.path_);
        lock_ = other.lock_;
        other.path_.clear();
        other.lock_ = -1;
    }
    return *this;
}

TemporaryFile::~TemporaryFile() { removeOwned(); }

void TemporaryFile::moveTo(const std::filesystem::path& destination) {
    std::error_code error;
    std::filesystem::rename(path_, destination, error);
    if (error == std::errc::cross_device_link) {
        copyIntoPlace(path_, destination);
        removeOwned();
        return;
    }
    if (error) throw std::filesystem::filesystem_error("cannot move a downloaded file into place", path_, destination, error);
    path_.clear();
    unlock();
}

void TemporaryFile::copyIntoPlace(const std::filesystem::path& source, const std::filesystem::path& destination) {
    // A copy straight onto the destination would leave a partial file under its name when the
    // disk fills or the process dies, and an existing file counts as complete to its readers.
    const auto folder = destination.parent_path().empty() ? std::filesystem::path(".") : destination.parent_path();
    auto copy = create(folder);
    std::filesystem::copy_file(source, copy.path(), std::filesystem::copy_options::overwrite_existing);
    copy.moveTo(destination);
}

std::filesystem::path TemporaryFile::release() {
    auto path = std::move(path_);
    path_.clear();
    unlock();
    return path;
}

void TemporaryFile::removeOwned() noexcept {
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
        path_.clear();
    }
    unlock();  // after the removal: until then the name is still held
}

void TemporaryFile::unlock() noexcept {
    if (lock_ < 0) return;
    ::close(lock_);
    lock_ = -1;
}

}  // namespace net
