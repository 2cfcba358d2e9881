/*
 * Builds a locale with localedef in a new temporary folder, points LOCPATH at it and switches the
 * category to it. Destruction goes backwards: the earlier locale, then LOCPATH, then the folder.
 */
#include "Tests/Support/BuiltLocale.hpp"

#include <clocale>
#include <cstdlib>
#include <stdexcept>

namespace testsupport {

// The name setlocale returns is copied into previous_ at once, since a later setlocale call may
// overwrite that storage.
BuiltLocale::BuiltLocale(int category, const std::string& source)
    : category_(category), name_(source + ".UTF-8"), previous_(std::setlocale(category, nullptr)) {
    std::string base = (std::filesystem::temp_directory_path() / "quillora-locale-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so base holds the real folder name
    // afterwards.
    if (!mkdtemp(base.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = base;
    const std::string make = "localedef -i " + source + " -f UTF-8 '" + (folder_ / name_).string() + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
        skipReason_ = "localedef cannot build " + name_ + " here (Debian package locales)";
        return;
    }
    // glibc reads LOCPATH when a locale is loaded, so the built one is found by its name.
    localePath_ = std::make_unique<EnvironmentVariable>("LOCPATH", folder_.string());
    inForce_ = std::setlocale(category, name_.c_str()) != nullptr;
}

BuiltLocale::~BuiltLocale() {
    std::setlocale(category_, previous_.c_str());
    localePath_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

}  // namespace testsupport
