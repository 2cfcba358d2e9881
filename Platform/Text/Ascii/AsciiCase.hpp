#pragma once
// Case of ASCII letters alone, for names that are ASCII by contract: URL schemes and hosts,
// HTTP header names, operation and tensor names, desktop and application identifiers. The C
// library's tolower, toupper, isupper and strcasecmp follow the process locale, which a
// desktop application takes from the user: under a Turkish one 'I' lower-cases to 'I' and 'i'
// upper-cases to 'i', so "HTTPS", "slice_by_index" or "Authorization" stop matching their
// other spellings. Bytes outside A-Z and a-z, UTF-8 included, are left as they are. Text a
// person wrote wants the Unicode mappings of CaseMapping.hpp instead.

#include <string>
#include <string_view>

namespace text {

constexpr bool isAsciiUppercase(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isAsciiLowercase(char c) { return c >= 'a' && c <= 'z'; }

constexpr char asciiLowercase(char c) { return isAsciiUppercase(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char asciiUppercase(char c) { return isAsciiLowercase(c) ? static_cast<char>(c - 'a' + 'A') : c; }

/// `text` with its ASCII capitals lower-cased.
inline std::string asciiLowercased(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = asciiLowercase(c);
    return result;
}

/// Whether `a` and `b` differ at most in the case of ASCII letters.
constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLowercase(a[i]) != asciiLowercase(b[i])) return false;
    }
    return true;
}

}  // namespace text
