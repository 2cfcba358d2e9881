/*
 * Gives the fuzz targets their shared input splitting, scratch files and checks. The first call of
 * scratch() makes the process's folder and redirects the environment variables into it, so it has
 * to come before any code that looks those folders up. Failed checks end in require(), which
 * aborts; static destructors then don't run, and the scratch folder stays on disk.
 */
#include "FuzzSupport.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace fuzzsupport {

std::vector<std::string> splitParts(const std::uint8_t* data, std::size_t size, std::size_t count) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    // Stops one short of `count`, so later separators stay in the last part. With count 3,
    // "a\n@@@\nb" gives "a", "b" and, from the resize, "".
    while (parts.size() + 1 < count) {
        size_t at = rest.find(partSeparator);
        if (at == std::string_view::npos) break;
        parts.emplace_back(rest.substr(0, at));
        rest.remove_prefix(at + partSeparator.size());
    }
    parts.emplace_back(rest);
    parts.resize(count);
    return parts;
}

namespace {

struct ScratchFolder {
    std::filesystem::path path;
    ScratchFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/quillora-fuzz-XXXXXX";
        // mkdtemp replaces the X's in the buffer itself, so `pattern` holds the real name only
        // after this call.
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        path = pattern;
        for (const char* name : {"data", "home", "tmp"}) std::filesystem::create_directories(path / name);
        // The engine finds its user folders through these; none of its files may land elsewhere.
        ::setenv("XDG_DATA_HOME", (path / "data").c_str(), 1);
        ::setenv("HOME", (path / "home").c_str(), 1);
        ::setenv("TMPDIR", (path / "tmp").c_str(), 1);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

const std::filesystem::path& scratch() {
    static ScratchFolder folder;
    return folder.path;
}

void writeFile(const std::filesystem::path& path, std::string_view contents) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    require(static_cast<bool>(out), "the scratch file could not be written");
}

void resetFolder(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::filesystem::create_directories(folder);
}

void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

bool isInside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    if (relative.empty() || relative == ".") return false;
    // Compares a whole component: /a/b against /a gives "b" (inside), /a against /a/b gives ".."
    // (outside), while a name such as "..x" still counts as inside.
    return *relative.begin() != "..";
}

void requireOnlyInside(const std::filesystem::path& root, const std::filesystem::path& folder, const char* outside) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        // The swapped call, isInside(folder, entry), accepts the parent folders between `root` and
        // `folder`.
        require(entry.path() == folder || isInside(folder, entry.path()) || isInside(entry.path(), folder), outside);
        require(!entry.is_symlink(), "a download made a symbolic link");
    }
}

}  // namespace fuzzsupport
