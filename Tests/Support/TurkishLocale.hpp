#pragma once
// The C library's character types switched to Turkish (tr_TR.UTF-8) for one test. A desktop
// application takes its locale from the user (Qt sets it at start), and under this one the C
// library's case mapping differs from ASCII: tolower('I') is 'I', toupper('i') is 'i' and
// strcasecmp("I", "i") is not 0. Debian ships the locale's sources (package locales) rather
// than the built locale, so it is built with localedef into a folder of its own.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Tests/Support/EnvironmentVariable.hpp"

namespace testsupport {

/// LC_CTYPE set to tr_TR.UTF-8 for the life of the object, then put back as it was. A test
/// skips with `skipReason()` when the locale could not be built here, and asserts `applied()`.
class TurkishCtypeLocale {
public:
    TurkishCtypeLocale();
    ~TurkishCtypeLocale();
    TurkishCtypeLocale(const TurkishCtypeLocale&) = delete;
    TurkishCtypeLocale& operator=(const TurkishCtypeLocale&) = delete;

    /// Why the locale could not be built (localedef missing, or the locale's sources absent).
    const std::optional<std::string>& skipReason() const { return skipReason_; }
    /// Whether the built locale is in force and maps the C library's 'I' and 'i' the Turkish way.
    bool applied() const { return applied_; }

private:
    std::filesystem::path folder_;
    std::unique_ptr<EnvironmentVariable> localePath_;
    std::string previous_;
    std::optional<std::string> skipReason_;
    bool applied_ = false;
};

}  // namespace testsupport
