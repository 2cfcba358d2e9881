#pragma once
// The user's folders on Linux: Application Support is $XDG_DATA_HOME (default
// ~/.local/share), configuration is $XDG_CONFIG_HOME (default ~/.config), the private runtime
// folder is $XDG_RUNTIME_DIR (none when unset), home is $HOME, temporary files go to $TMPDIR
// (default /tmp). All read through Environment, so tests point them into a scratch folder.

#include <filesystem>
#include <optional>
#include <string>

namespace sonvale {

struct UserFolders {
    static std::filesystem::path home();
    static std::filesystem::path applicationSupport();
    static std::filesystem::path temporary();
    static std::filesystem::path configuration();
    static std::optional<std::filesystem::path> runtime();

    /// The folder an XDG base-directory variable names. Unset, empty and relative values name
    /// none: a relative one would follow the working directory, so the user's database,
    /// settings or lock would be found or not depending on where the program was started.
    static std::optional<std::filesystem::path> xdgFolder(const std::string& name);
};

/// The folder holding this one: "a/b/" and "a/b" both give "a" (a model folder named with or
/// without its trailing separator has the same cache folder around it).
std::filesystem::path parentFolder(const std::filesystem::path& folder);

}  // namespace sonvale
