#pragma once
// The application's folder for temporary files, created at start and removed at the end.
//
// It lives in the user's runtime folder ($XDG_RUNTIME_DIR/quillora) when there is one, else
// in the temporary folder under a name of the user's own ($TMPDIR/quillora-<uid>, /tmp by
// default), with mode 0700. A name in a shared folder can be taken by someone else first:
// a symlink, something that is not a folder, or a folder of another user is refused and
// left alone, and removal touches only a real folder of this user.

#include <filesystem>
#include <optional>
#include <string>

namespace quillora {

class TemporaryFolder {
public:
    /// Where the folder goes, read from the environment when called.
    static std::filesystem::path location();

    /// Creates the folder (and missing parents) with mode 0700, or accepts an existing one
    /// that is a real folder of this user, tightening its mode to 0700. Returns the folder,
    /// or nothing with `error` set to the reason when it is refused or cannot be made.
    static std::optional<std::filesystem::path> create(std::string* error = nullptr);
    static std::optional<std::filesystem::path> create(const std::filesystem::path& folder, std::string* error = nullptr);

    /// Removes the folder with what it holds when it is a real folder of this user (links
    /// inside are removed, never followed). Anything else, or nothing at all, is left alone.
    /// Returns whether something was removed.
    static bool remove();
    static bool remove(const std::filesystem::path& folder);

    /// Why `folder` may not be used: nothing when it is a real folder owned by this user.
    static std::optional<std::string> refusal(const std::filesystem::path& folder);
};

}  // namespace quillora
