#pragma once
// A uniquely named file that removes itself unless it was moved into place.
//
// A process killed while writing one cannot remove it, so each temporary is locked (flock) by
// its writer for as long as it is ours. Making a temporary in a folder first removes the
// temporaries of the same prefix there that nobody holds: what a killed writer left outlives
// its save only until the next save into that folder.

#include <filesystem>
#include <string>
#include <string_view>

namespace net {

class TemporaryFile {
public:
    /// The name every download's temporary file starts with.
    static constexpr std::string_view defaultPrefix = ".download-";

    /// Creates an empty file with a unique name in `folder`, for example
    /// "<folder>/.download-Ab12Cd", after removing the abandoned temporaries of `prefix`
    /// there. Throws std::filesystem::filesystem_error.
    static TemporaryFile create(const std::filesystem::path& folder,
                                const std::string& prefix = std::string(defaultPrefix));

    /// Removes the files of `folder` named `prefix` and six characters that no live
    /// TemporaryFile (of any process) holds; answers how many went. Never fails.
    static std::size_t removeAbandoned(const std::filesystem::path& folder, const std::string& prefix);

    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&& other) noexcept;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    const std::filesystem::path& path() const { return path_; }

    /// Renames the file to `destination` (copying when the two lie on different file
    /// systems); from then on the object no longer owns a file. Throws filesystem_error.
    void moveTo(const std::filesystem::path& destination);
    /// Copies `source` to `destination` through a temporary file beside the destination, so
    /// that the destination holds either its earlier content or the whole copy, never part of
    /// it. Throws filesystem_error.
    static void copyIntoPlace(const std::filesystem::path& source, const std::filesystem::path& destination);
    /// Gives up ownership: the file stays where it is (and is no longer held against removal).
    std::filesystem::path release();

private:
    TemporaryFile(std::filesystem::path path, int lock) : path_(std::move(path)), lock_(lock) {}
    void removeOwned() noexcept;
    void unlock() noexcept;

    std::filesystem::path path_;
    int lock_ = -1;  // open descriptor holding the file's flock while it is ours
};

}  // namespace net
