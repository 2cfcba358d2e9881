#pragma once
// A folder on a tiny file system with no free block left, for the write paths that must say
// the disk is full. It is a tmpfs mounted for the test, which needs root (the tests run as
// root on the build machines); where the mount is refused, available() is false and the test
// skips. Empty files can still be made there: only data finds no room.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace testsupport {

class FullDisk {
public:
    explicit FullDisk(std::filesystem::path folder, std::size_t bytes = 64 * 1024) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (mounted_) fill();
    }
    ~FullDisk() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    bool available() const { return mounted_ && full_; }
    const std::filesystem::path& path() const { return folder_; }

private:
    void fill() {
        const int descriptor = ::open((folder_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (descriptor < 0) return;
        const std::vector<char> block(4096, 0);
        while (true) {
            const ssize_t written = ::write(descriptor, block.data(), block.size());
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) {
                full_ = errno == ENOSPC;
                break;
            }
        }
        ::close(descriptor);
    }

    std::filesystem::path folder_;
    bool mounted_ = false;
    bool full_ = false;
};

}  // namespace testsupport
