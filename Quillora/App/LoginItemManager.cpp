/*
 * Switches start at login on by writing a desktop entry and off by deleting it. Control enters
 * through setEnabled(), which turns an exception from the helpers into a returned line. The entry
 * is written to a temporary file and then renamed into place, with its Exec line built from the
 * executable chosen for login. Nothing is remembered between calls: the file on disk is the
 * setting.
 */
#include "Quillora/App/LoginItemManager.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

#include "Sonvale/Shared/UserFolders.hpp"

namespace quillora {
namespace {

// The kernel's link names the running binary whatever the working directory or argv[0] say.
std::filesystem::path currentExecutable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw std::runtime_error("Cannot locate the running executable: " + error.message());
    return path;
}

void writeEntry(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    auto temporary = file;
    // Kept in the target's own folder, so the rename stays within one file system and replaces an
    // older entry in one step.
    temporary += ".tmp";
    // A failed write leaves neither a half-written entry nor its temporary file behind.
    struct RemoveUnlessRenamed {
        const std::filesystem::path& path;
        bool renamed = false;
        ~RemoveUnlessRenamed() {
            std::error_code ignored;
            if (!renamed) std::filesystem::remove(path, ignored);
        }
    } cleanup{temporary};
    {
        // The enclosing block closes the stream before the rename.
        std::ofstream out(temporary, std::ios::trunc);
        if (!out) throw std::runtime_error("Cannot write " + temporary.string());
        out << "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=Quillora\n"
               "Comment=Dictation: hold a hotkey, speak, and the words appear where you type\n"
               "Exec="
            << LoginItemManager::execValue(LoginItemManager::loginExecutable(currentExecutable()))
            << "\n"
               "Icon=quillora\n"
               "Terminal=false\n"
               "X-GNOME-Autostart-enabled=true\n";
        // Pushes buffered text out now, so that a full disk shows in the stream state; the
        // destructor would swallow that error.
        out.flush();
        if (!out) throw std::runtime_error("Cannot write " + temporary.string());
    }
    std::filesystem::rename(temporary, file);
    // Set only after the rename succeeded: if it throws, the destructor still removes the
    // temporary file.
    cleanup.renamed = true;
}

}  // namespace

std::string LoginItemManager::execValue(const std::filesystem::path& executable) {
    // The argument in double quotes, with the four characters that are special there
    // escaped; a "%" would start a field code.
    std::string quoted = "\"";
    for (char c : executable.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
        if (c == '%') quoted += '%';
    }
    quoted += '"';
    // The value is read as an escaped string before the quoting is undone: every backslash
    // is doubled again, and line breaks and tabs are written as escapes.
    std::string value;
    // Example: the path /a$b is quoted as "/a\$b" by the first pass and leaves here as "/a\\$b"; a
    // backslash in the path ends up as four.
    for (char c : quoted) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\r': value += "\\r"; break;
            case '\t': value += "\\t"; break;
            default: value += c;
        }
    }
    return value;
}

std::filesystem::path LoginItemManager::installedExecutable() {
#ifdef QUILLORA_INSTALLED_BINARY
    return QUILLORA_INSTALLED_BINARY;
#else
    // An empty path makes loginExecutable() fall back to the running binary.
    return {};
#endif
}

std::filesystem::path LoginItemManager::loginExecutable(const std::filesystem::path& running,
                                                         const std::filesystem::path& installed) {
    struct stat info {};
    // stat() follows symbolic links, so a link to a regular file counts; a folder, a dangling link
    // or a file without execute permission does not.
    const bool installedRuns = !installed.empty() && stat(installed.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                               access(installed.c_str(), X_OK) == 0;
    return installedRuns ? installed : running;
}

std::filesystem::path LoginItemManager::autostartFile() {
    return sonvale::UserFolders::configuration() / "autostart" / "quillora.desktop";
}

std::optional<std::string> LoginItemManager::setEnabled(bool enabled) {
    try {
        auto file = autostartFile();
        if (enabled) {
            writeEntry(file);
        } else {
            std::error_code error;
            // A file that is already absent is no error here, so switching off twice succeeds.
            std::filesystem::remove(file, error);
            if (error) throw std::filesystem::filesystem_error("Cannot remove the login item", file, error);
        }
    } catch (const std::exception& error) {
        std::string line = std::string("Login item error: ") + error.what();
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        return line;
    }
    return std::nullopt;
}

}  // namespace quillora
