#pragma once
// The user's folders on Linux: Application Support is $XDG_DATA_HOME (default
// ~/.local/share), home is $HOME, temporary files go to $TMPDIR (default /tmp).
// All read through Environment, so tests point them into a scratch folder.

#include <filesystem>

namespace sonvale {

struct UserFolders {
    static std::filesystem::path home();
    static std::filesystem::path applicationSupport();
    static std::filesystem::path temporary();
};

/// The folder holding this one: "a/b/" and "a/b" both give "a" (a model folder named with or
/// without its trailing separator has the same cache folder around it).
std::filesystem::path parentFolder(const std::filesystem::path& folder);

}  // namespace sonvale
