#pragma once
// A uniquely named file that removes itself unless it was moved into place.

#include <filesystem>
#include <string>
#include <string_view>

namespace net {

class TemporaryFile {
public:
    /// The name every download's temporary file starts with.
    static constexpr std::string_view defaultPrefix = ".download-";

    /// Creates an empty file with a unique name in `folder`, for example
    /// "<folder>/.download-Ab12Cd". Throws std::filesystem::filesystem_error.
    static TemporaryFile create(const std::filesystem::path& folder,
                                const std::string& prefix = std::string(defaultPrefix));

    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    const std::filesystem::path& path() const { return path_; }

    /// Renames the file to `destination` (copying when the two lie on different file
    /// systems); from then on the object no longer owns a file. Throws filesystem_error.
    void moveTo(const std::filesystem::path& destination);
    /// Gives up ownership: the file stays where it is.
    std::filesystem::path release();

private:
    explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
    void removeOwned() noexcept;

    std::filesystem::path path_;
};

}  // namespace net
