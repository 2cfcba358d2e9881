/*
 * Picks, creates and deletes one private folder, holding no state between calls: the path is
 * worked out again from the environment unless the caller passes one. Creation and removal both go
 * through the same ownership test, so a name taken by another user is neither used nor deleted.
 * Failures come back as text or false.
 */
#include "Quillora/App/TemporaryFolder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "Sonvale/Shared/UserFolders.hpp"

namespace quillora {

std::filesystem::path TemporaryFolder::location() {
    if (auto runtime = sonvale::UserFolders::runtime()) return *runtime / "quillora";
    return sonvale::UserFolders::temporary() / ("quillora-" + std::to_string(geteuid()));
}

// Uses lstat so that a link is judged itself, not its target. A missing folder is refused too,
// with the system's error text.
std::optional<std::string> TemporaryFolder::refusal(const std::filesystem::path& folder) {
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0) return std::string(std::strerror(errno));
    if (S_ISLNK(info.st_mode)) return std::string("it is a symbolic link");
    if (!S_ISDIR(info.st_mode)) return std::string("it is not a folder");
    if (info.st_uid != geteuid()) return "it belongs to user " + std::to_string(info.st_uid);
    return std::nullopt;
}

std::optional<std::filesystem::path> TemporaryFolder::create(std::string* error) {
    return create(location(), error);
}

std::optional<std::filesystem::path> TemporaryFolder::create(const std::filesystem::path& folder, std::string* error) {
    auto fail = [&](const std::string& reason) -> std::optional<std::filesystem::path> {
        if (error) *error = "Cannot use the temporary folder " + folder.string() + ": " + reason;
        return std::nullopt;
    };
    std::error_code code;
    // An error here is not read: if a parent is still missing, mkdir fails next and gives the
    // reason.
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), code);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
    // Made now or found: either way it must be ours before anything goes into it. The
    // checks and the mode change go through one descriptor opened without following a
    // link, so the name cannot be swapped between them.
    if (auto reason = refusal(folder)) return fail(*reason);
    const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return fail(std::strerror(errno));
    struct stat info {};
    std::optional<std::string> problem;
    // The mask 07777 covers the special bits as well, so both 0755 and 01700 are reset to 0700.
    if (fstat(descriptor, &info) != 0) {
        problem = std::strerror(errno);
    } else if (info.st_uid != geteuid()) {
        problem = "it belongs to user " + std::to_string(info.st_uid);
    } else if ((info.st_mode & 07777) != 0700 && fchmod(descriptor, 0700) != 0) {
        problem = std::strerror(errno);
    }
    // The reason is already copied into a string, so close cannot change it through errno.
    close(descriptor);
    if (problem) return fail(*problem);
    return folder;
}

bool TemporaryFolder::remove() {
    return remove(location());
}

bool TemporaryFolder::remove(const std::filesystem::path& folder) {
    if (refusal(folder)) return false;
    // On failure remove_all returns the largest unsigned value, which is above zero, so the error
    // code must be tested as well.
    std::error_code code;
    // remove_all deletes symbolic links themselves and never descends through them.
    return std::filesystem::remove_all(folder, code) > 0 && !code;
}

}  // namespace quillora
