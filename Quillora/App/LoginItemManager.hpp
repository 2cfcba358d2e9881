#pragma once
// Starting the application at login: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/quillora.desktop (default ~/.config/autostart).

#include <filesystem>
#include <optional>
#include <string>

namespace quillora {

class LoginItemManager {
public:
    /// Writes (true) or removes (false) the autostart entry for loginExecutable(). A failure
    /// prints "Login item error: " and the reason on standard output, and returns that line
    /// (without its line break) for the caller to show; nothing else changes. Nothing on success.
    static std::optional<std::string> setEnabled(bool enabled);

    /// Where the autostart entry lives.
    static std::filesystem::path autostartFile();

    /// The binary the build installs (its configured prefix's bin folder).
    static std::filesystem::path installedExecutable();
    /// What starts at login when `running` is the executable running now: the installed
    /// binary when there is one (a copy run from a build tree would otherwise be started at
    /// every login, long after that tree is gone), else `running` itself.
    static std::filesystem::path loginExecutable(const std::filesystem::path& running,
                                                 const std::filesystem::path& installed = installedExecutable());

    /// The entry's Exec value that starts `executable`: the path as one quoted argument,
    /// escaped so that a desktop reads back exactly that path whatever characters it holds.
    static std::string execValue(const std::filesystem::path& executable);
};

}  // namespace quillora
