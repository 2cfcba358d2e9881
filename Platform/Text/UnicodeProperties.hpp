#pragma once
// Unicode character properties of single code points, and the code points of UTF-8 text.

#include <string>
#include <string_view>
#include <vector>

namespace text {

/// The Unicode property Alphabetic (letters, and marks and numbers that behave as letters).
bool isAlphabetic(char32_t codePoint);
/// The Unicode property White_Space (spaces, tabs, line breaks, U+0085, U+2028, ...).
bool isWhiteSpace(char32_t codePoint);
/// The Unicode property Emoji ("#", "*" and the ASCII digits have it too).
bool isEmoji(char32_t codePoint);
/// The Unicode property Emoji_Presentation.
bool isEmojiPresentation(char32_t codePoint);
/// Whether the code point has a Unicode numeric type (decimal, digit or numeric): digits of
/// every script, vulgar fractions, Roman numerals and the like.
bool hasNumericType(char32_t codePoint);
/// Decimal digit (general category Nd).
bool isDecimalDigit(char32_t codePoint);
/// The value 0 to 9 of a decimal digit of any script, or -1.
int decimalDigitValue(char32_t codePoint);
/// Letter or mark (general categories L and M).
bool isLetterOrMark(char32_t codePoint);
/// Combining mark (general categories Mn, Mc and Me).
bool isCombiningMark(char32_t codePoint);

/// The code points of UTF-8 text; malformed bytes become U+FFFD.
std::vector<char32_t> codePoints(std::string_view utf8);
/// One code point as UTF-8.
std::string utf8Of(char32_t codePoint);

/// The canonical composition (NFC) of UTF-8 text; malformed bytes become U+FFFD.
std::string canonicalComposition(std::string_view utf8);

}  // namespace text
