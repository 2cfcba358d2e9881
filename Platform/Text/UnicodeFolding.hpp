#pragma once
// Comparison forms of Unicode text that do not depend on the user's locale: diacritics
// removed, and a check that bytes read from outside are well-formed UTF-8.

#include <string>
#include <string_view>

namespace text {

/// `textUtf8` with its diacritics removed: canonical decomposition, nonspacing marks
/// (general category Mn) dropped, then canonical composition ("Café" -> "Cafe",
/// "Ångström" -> "Angstrom"). Characters without a decomposition ("ø", "ß") stay as they are.
/// Malformed bytes become U+FFFD.
std::string foldingDiacritics(std::string_view textUtf8);

/// Whether `bytes` is well-formed UTF-8: no stray continuation bytes, truncated or overlong
/// sequences, surrogates or code points above U+10FFFF.
bool isValidUtf8(std::string_view bytes);

}  // namespace text
