/*
 * Gives a test a folder of its own and the files it needs in it. The constructor makes the folder,
 * then its home, data and tmp subfolders, and only then points the environment variables at them;
 * the destructor works the other way round. The free functions keep no state and work on the path
 * they are given: two make files for size-limit checks, one reads a file back.
 */
#include "Tests/Support/ScratchFolder.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

ScratchFolder::ScratchFolder() {
    std::string base = (std::filesystem::temp_directory_path() / "quillora-test-XXXXXX").string();
    // mkdtemp fills in the X's inside base itself, so afterwards base holds the real name.
    if (!mkdtemp(base.data())) throw std::runtime_error("mkdtemp failed");
    path_ = base;
    std::filesystem::create_directories(path_ / "home");
    std::filesystem::create_directories(path_ / "data");
    std::filesystem::create_directories(path_ / "tmp");
    environment_.push_back(std::make_unique<sonvale::ScopedEnvironment>("HOME", (path_ / "home").string()));
    environment_.push_back(std::make_unique<sonvale::ScopedEnvironment>("XDG_DATA_HOME", (path_ / "data").string()));
    environment_.push_back(std::make_unique<sonvale::ScopedEnvironment>("TMPDIR", (path_ / "tmp").string()));
}

ScratchFolder::~ScratchFolder() {
    // The scoped variables end before the folder they name is removed.
    environment_.clear();
    std::error_code ignored;
    // A test may have taken away access to the folder, and without owner rights remove_all could
    // not empty it.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path ScratchFolder::write(const std::string& relative, const std::string& contents) const {
    auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << contents;
    return file;
}

void writeSparseFile(const std::filesystem::path& path, std::uintmax_t size) {
    std::filesystem::create_directories(path.parent_path());
    std::error_code ignored;
    std::filesystem::remove(path, ignored);  // a symlink in its place is replaced, not followed
    std::ofstream out(path, std::ios::binary);
    // For size 5 the seek goes to offset 4, and the single byte put there makes the length 5.
    out.seekp(static_cast<std::streamoff>(size - 1));
    out.put('\0');
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string writeOversizedFile(const std::filesystem::path& path, std::uintmax_t largest, OversizedFile kind) {
    if (kind == OversizedFile::oneByteOver) {
        writeSparseFile(path, largest + 1);
        return "one byte over";
    }
    std::filesystem::create_directories(path.parent_path());
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    // create_symlink fails on a name that exists, hence the removal first.
    std::filesystem::create_symlink("/dev/zero", path);
    return "/dev/zero";
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace testsupport
