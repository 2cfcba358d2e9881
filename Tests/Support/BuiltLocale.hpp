#pragma once
// One category of the C library's locale switched, for one test, to a locale built here. A
// desktop application takes its locale from the user (Qt sets every category at start), and
// under many the C library reads and writes text differently from the C locale: the case of
// 'I' under Turkish, the decimal comma of numbers under German. Debian ships the locales'
// sources (package locales) rather than the built locales, so one is built with localedef
// into a folder of its own.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Tests/Support/EnvironmentVariable.hpp"

namespace testsupport {

/// `category` (LC_CTYPE, LC_NUMERIC, ...) set to `source`.UTF-8 (e.g. "de_DE") for the life of
/// the object, then put back as it was. A test skips with `skipReason()` when the locale could
/// not be built here, and asserts `inForce()`.
class BuiltLocale {
public:
    BuiltLocale(int category, const std::string& source);
    ~BuiltLocale();
    BuiltLocale(const BuiltLocale&) = delete;
    BuiltLocale& operator=(const BuiltLocale&) = delete;

    /// Why the locale could not be built (localedef missing, or the locale's sources absent).
    const std::optional<std::string>& skipReason() const { return skipReason_; }
    /// Whether the built locale is in force for the category.
    bool inForce() const { return inForce_; }
    /// The folder holding the built locale: LOCPATH for a child process that should find it.
    const std::filesystem::path& folder() const { return folder_; }
    /// The locale's name ("de_DE.UTF-8").
    const std::string& name() const { return name_; }

private:
    int category_;
    std::string name_;
    std::filesystem::path folder_;
    std::unique_ptr<EnvironmentVariable> localePath_;
    std::string previous_;
    std::optional<std::string> skipReason_;
    bool inForce_ = false;
};

}  // namespace testsupport
