/*
 * Builds a Turkish locale with localedef in a temporary folder, loads it for LC_CTYPE, and undoes
 * both at the end. The constructor notes the current locale first, since the destructor needs its
 * name to go back.
 */
#include "Tests/Support/TurkishLocale.hpp"

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <stdexcept>

namespace testsupport {

namespace {
constexpr const char* localeName = "tr_TR.UTF-8";
}  // namespace

TurkishCtypeLocale::TurkishCtypeLocale() : previous_(std::setlocale(LC_CTYPE, nullptr)) {
    std::string base = (std::filesystem::temp_directory_path() / "quillora-locale-XXXXXX").string();
    if (!mkdtemp(base.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = base;
    const std::string make = "localedef -i tr_TR -f UTF-8 '" + (folder_ / localeName).string() + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
        // Returns before the environment or the locale is touched.
        skipReason_ = "localedef cannot build tr_TR.UTF-8 here (Debian package locales)";
        return;
    }
    // glibc reads LOCPATH when a locale is loaded, so the built one is found by its name.
    localePath_ = std::make_unique<EnvironmentVariable>("LOCPATH", folder_.string());
    // A successful setlocale is not enough: the two case mappings are tested as well.
    applied_ = std::setlocale(LC_CTYPE, localeName) != nullptr && std::tolower('I') != 'i' && std::toupper('i') != 'I';
}

TurkishCtypeLocale::~TurkishCtypeLocale() {
    // The old locale returns before the built one's files are deleted.
    std::setlocale(LC_CTYPE, previous_.c_str());
    localePath_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

}  // namespace testsupport
