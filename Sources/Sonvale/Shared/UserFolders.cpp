/*
 * Finds the user's folders from environment variables, with fallbacks when a variable gives
 * nothing usable. Values are looked up again on each call, and no folder is created here. The XDG
 * variables must hold absolute paths, while HOME and TMPDIR are taken as they are when not empty.
 */
#include "Sonvale/Shared/UserFolders.hpp"

#include <pwd.h>
#include <unistd.h>

#include "Sonvale/Shared/Environment.hpp"

namespace sonvale {
namespace {

std::optional<std::string> nonEmpty(const char* name) {
    auto value = Environment::get(name);
    if (value && !value->empty()) return value;
    return std::nullopt;
}

}  // namespace

std::filesystem::path UserFolders::home() {
    if (auto value = nonEmpty("HOME")) return *value;
    // Without a usable HOME, the account's entry in the user database decides.
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

std::filesystem::path UserFolders::applicationSupport() {
    if (auto value = xdgFolder("XDG_DATA_HOME")) return *value;
    return home() / ".local" / "share";
}

std::filesystem::path UserFolders::configuration() {
    if (auto value = xdgFolder("XDG_CONFIG_HOME")) return *value;
    return home() / ".config";
}

std::optional<std::filesystem::path> UserFolders::runtime() { return xdgFolder("XDG_RUNTIME_DIR"); }

std::optional<std::filesystem::path> UserFolders::xdgFolder(const std::string& name) {
    auto value = Environment::get(name);
    if (!value || value->empty() || !std::filesystem::path(*value).is_absolute()) return std::nullopt;
    return std::filesystem::path(*value);
}

std::filesystem::path UserFolders::temporary() {
    if (auto value = nonEmpty("TMPDIR")) return *value;
    return "/tmp";
}

std::filesystem::path parentFolder(const std::filesystem::path& folder) {
    // A trailing separator leaves the file name empty, and the parent of "a/b/" is only "a/b", so
    // two steps are needed to reach "a". The root is excluded: "/" is its own parent and takes the
    // plain return below.
    if (!folder.has_filename() && folder.has_parent_path() && folder.parent_path() != folder.root_path()) {
        return folder.parent_path().parent_path();
    }
    return folder.parent_path();
}

}  // namespace sonvale
