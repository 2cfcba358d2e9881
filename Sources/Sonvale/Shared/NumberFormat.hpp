#pragma once
// Numbers as text, the way the engine writes them everywhere: the shortest digits that
// read back to the same value ("4.0", "0.84000003", "1e-05"), and printf-style formats.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonvale {

/// Shortest round-trip text of a double: integral values keep ".0"; exponents below -4 or
/// of 16 and above use the form "1e-05" / "1e+16".
std::string shortestString(double value);
/// The same for a 32-bit float (its own shortest digits, not those of the widened double).
std::string shortestString(float value);

/// printf-style formatting into a std::string ("%.3f", "%d words").
std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// A decimal integer key of a vocabulary file: an optional "+" or "-", then only ASCII
/// digits, within 64 bits; anything else gives none.
std::optional<std::int64_t> decimalKey(std::string_view key);

}  // namespace sonvale
