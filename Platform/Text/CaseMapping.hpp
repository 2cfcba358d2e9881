#pragma once
// Case of Unicode text: full case mappings that do not depend on the user's locale
// ("ß" upper-cases to "SS", "ŉ" to "ʼN"), and the case of one user-perceived character.

#include <string>
#include <string_view>

namespace text {

/// Full Unicode uppercase mapping; the result may be longer than the input.
std::u16string uppercased(std::u16string_view text);
std::string uppercased(std::string_view textUtf8);

/// Full Unicode lowercase mapping.
std::u16string lowercased(std::u16string_view text);
std::string lowercased(std::string_view textUtf8);

/// Full Unicode case folding (default mappings): two texts that differ only in case fold to
/// the same text ("Straße" and "STRASSE" both to "strasse").
std::u16string foldedCase(std::u16string_view text);

/// Whether `character`, one user-perceived character (grapheme cluster), is lowercase: a
/// single code point with the Unicode Lowercase property, or a character that lower-casing
/// leaves unchanged and upper-casing changes (a lowercase letter with combining marks).
bool isLowercase(std::u16string_view character);

/// Whether `character`, one user-perceived character, is uppercase: a single code point with
/// the Unicode Uppercase property, or a character that upper-casing leaves unchanged and
/// lower-casing changes (an uppercase letter with combining marks).
bool isUppercase(std::u16string_view character);

/// `text` with its first user-perceived character replaced by that character's uppercase
/// form when the character is lowercase; otherwise `text` unchanged.
std::u16string uppercasingFirstLowercaseCharacter(std::u16string_view text);

}  // namespace text
