#pragma once
// A fresh folder per test, removed afterwards, with the user's folders (home, XDG data,
// temporary) pointed into it through the environment accessor.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sonvale/Shared/Environment.hpp"

namespace testsupport {

class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    /// Writes a file (creating its folders) and returns its path.
    std::filesystem::path write(const std::string& relative, const std::string& contents) const;

private:
    std::filesystem::path path_;
    std::vector<std::unique_ptr<sonvale::ScopedEnvironment>> environment_;
};

/// Makes `path` a file of `size` zero bytes (`size` > 0), replacing what is there. Only the
/// last byte is written: the rest is a hole, so even a file of many MB takes no disk and no time.
void writeSparseFile(const std::filesystem::path& path, std::uintmax_t size);

/// The two files a reader with a size limit must refuse unread: one byte over the limit (sparse),
/// and a symlink to a device without end.
enum class OversizedFile { oneByteOver, endlessDevice };
inline constexpr OversizedFile oversizedFiles[] = {OversizedFile::oneByteOver, OversizedFile::endlessDevice};
/// Makes `path` (replacing what is there) the `kind` of file larger than `largest` bytes, and
/// returns the kind's name for a trace.
std::string writeOversizedFile(const std::filesystem::path& path, std::uintmax_t largest, OversizedFile kind);

/// Reads a whole file as bytes.
std::string readFile(const std::filesystem::path& path);

}  // namespace testsupport
