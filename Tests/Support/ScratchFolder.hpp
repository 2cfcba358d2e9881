#pragma once
// A fresh folder per test, removed afterwards, with the user's folders (home, XDG data,
// temporary) pointed into it through the environment accessor.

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

/// Reads a whole file as bytes.
std::string readFile(const std::filesystem::path& path);

}  // namespace testsupport
