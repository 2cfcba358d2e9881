#pragma once
// The C library's character types switched to Turkish (tr_TR.UTF-8) for one test. Under this
// locale the C library's case mapping differs from ASCII: tolower('I') is 'I', toupper('i') is
// 'i' and strcasecmp("I", "i") is not 0.

#include <cctype>
#include <clocale>

#include "Tests/Support/BuiltLocale.hpp"

namespace testsupport {

/// LC_CTYPE set to tr_TR.UTF-8 for the life of the object, then put back as it was. A test
/// skips with `skipReason()` when the locale could not be built here, and asserts `applied()`.
class TurkishCtypeLocale : public BuiltLocale {
public:
    TurkishCtypeLocale() : BuiltLocale(LC_CTYPE, "tr_TR") {}

    /// Whether the built locale is in force and maps the C library's 'I' and 'i' the Turkish way.
    bool applied() const { return inForce() && std::tolower('I') != 'i' && std::toupper('i') != 'I'; }
};

}  // namespace testsupport
