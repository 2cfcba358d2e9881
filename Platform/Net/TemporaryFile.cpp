#include "Platform/Net/TemporaryFile.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace net {

TemporaryFile TemporaryFile::create(const std::filesystem::path& folder, const std::string& prefix) {
    std::string pattern = (folder / (prefix + "XXXXXX")).string();
    int fd = mkstemp(pattern.data());
    if (fd < 0) {
        throw std::filesystem::filesystem_error("cannot create a temporary file", folder,
                                                std::error_code(errno, std::generic_category()));
    }
    ::close(fd);
    return TemporaryFile(pattern);
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
    if (this != &other) {
        removeOwned();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TemporaryFile::~TemporaryFile() { removeOwned(); }

void TemporaryFile::moveTo(const std::filesystem::path& destination) {
    std::error_code error;
    std::filesystem::rename(path_, destination, error);
    if (error == std::errc::cross_device_link) {
        std::filesystem::copy_file(path_, destination, std::filesystem::copy_options::overwrite_existing);
        removeOwned();
        return;
    }
    if (error) throw std::filesystem::filesystem_error("cannot move a downloaded file into place", path_, destination, error);
    path_.clear();
}

std::filesystem::path TemporaryFile::release() {
    auto path = std::move(path_);
    path_.clear();
    return path;
}

void TemporaryFile::removeOwned() noexcept {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    path_.clear();
}

}  // namespace net
